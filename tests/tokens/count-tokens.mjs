// Prints "<tokens>\t<path>" for every file named on the command line, as the o200k_base and
// cl100k_base encodings count its bytes read as UTF-8: "<o200k>\t<cl100k>\t<path>".
import { readFileSync } from 'node:fs';
import { countTokens as countO200k } from 'gpt-tokenizer/encoding/o200k_base';
import { countTokens as countCl100k } from 'gpt-tokenizer/encoding/cl100k_base';

for (const path of process.argv.slice(2)) {
    const text = readFileSync(path, 'utf8');
    console.log(`${countO200k(text)}\t${countCl100k(text)}\t${path}`);
}
