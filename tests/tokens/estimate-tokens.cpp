// Prints "<estimate>\t<path>" for every file named on the command line: the dry run's estimate
// of its tokens, for scripts/measure-token-estimate.sh to hold against a real tokenizer.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "review/token_estimate.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        std::cout << estimateTokens(text) << "\t" << argv[i] << "\n";
    }
    return 0;
}
