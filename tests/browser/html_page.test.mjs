// Opens the HTML page of a run in the system Chromium (headless, through playwright-core, which
// never downloads a browser here) and checks what a reader gets: the counts, every issue with its
// marked line, the filters and the counts that follow them, no request at all, and text from the
// model or a file name that stays text.
//
//   node html_page.test.mjs --page PAGE [--expect EXPECT.json] [--screenshot PNG] [--timing]
//
// EXPECT.json (written by the end-to-end test from the run's report and files):
//   {"counts": {"Found": 6, ...}, "severities": {"critical": 1, ...},
//    "files": [{"name", "issues": [{"severity", "line", "lineText" (null: no code shown),
//               "description"}]}],
//    "unreviewed": [{"name", "outcome", "size"}], "hostile": true|false,
//    "parts": {name: number of parts} (files reviewed in parts),
//    "filtered": {"base", "mergeBase" (short), "mode", "leftOut", "total"} (a change-focused run)}
// Issues are listed in the order the page must show them: by line, those without one last. A
// description's `code` spans show as <code> elements. Every page is checked for a body wider
// than the window at 1280x800 and 390x844 (a phone); with --screenshot both are kept.
// The driver is found in --tools DIR (default build/tools/browser of the checkout) and the browser
// in --chromium PATH, $REVIEWER_CHROMIUM or as chromium on the PATH. Exits 0 when every check
// holds, 1 when one fails, 77 when the driver or the browser is missing.
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const options = { tools: path.resolve(here, '../../build/tools/browser') };
for (let i = 2; i < process.argv.length; i++) {
  const name = process.argv[i].replace(/^--/, '');
  if (name === 'timing') {
    options.timing = true;
  } else {
    options[name] = process.argv[++i];
  }
}

function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(77);
}

function findChromium() {
  if (options.chromium) {
    return options.chromium;
  }
  if (process.env.REVIEWER_CHROMIUM) {
    return process.env.REVIEWER_CHROMIUM;
  }
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (dir && existsSync(candidate) && statSync(candidate).isFile()) {
        return candidate;
      }
    }
  }
  return null;
}

const driverManifest = path.join(options.tools, 'node_modules/playwright-core/package.json');
if (!existsSync(driverManifest)) {
  skip(`playwright-core is not installed in ${options.tools} (scripts/install-browser-driver.sh)`);
}
const executablePath = findChromium();
if (!executablePath) {
  skip('Chromium is not installed (apt-get install chromium)');
}
const { chromium } = createRequire(driverManifest)('playwright-core');

const failures = [];
function check(condition, message) {
  if (!condition) {
    failures.push(message);
  }
}
function checkEqual(actual, expected, message) {
  check(actual === expected, `${message}: got ${JSON.stringify(actual)?.slice(0, 300)}, ` +
    `expected ${JSON.stringify(expected)?.slice(0, 300)}`);
}

// The text a reader sees for a text of the model or a file: what the page escapes visibly shows
// as its code point, and the HTML parser turns each carriage return into a line feed.
function shown(text) {
  return text
    .replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F\u2028-\u202E\u2066-\u2069]/g,
      (c) => `<U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}>`)
    .replace(/\r\n?/g, '\n');
}

const pageFile = path.resolve(options.page);
const pageUrl = pathToFileURL(pageFile).href;
const expect = options.expect ? JSON.parse(readFileSync(options.expect, 'utf8')) : null;
const profiles = [];

// A browser of its own with a fresh profile for each context; every request the page makes is
// logged, and anything but the page itself is refused.
async function launch(requests, javaScriptEnabled) {
  const profile = mkdtempSync(path.join(tmpdir(), 'reviewer-chromium-'));
  profiles.push(profile);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    javaScriptEnabled,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // Interception slows the load of a large page by a second or more, so the timing run only
  // logs requests (page.on('request') below) and fails on any just the same.
  if (options.timing) {
    return context;
  }
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url === pageUrl) {
      return route.continue();
    }
    requests.push(url);
    return route.abort();
  });
  return context;
}

const requests = [];
const context = await launch(requests, true);
try {
  const page = context.pages()[0] || await context.newPage();
  page.on('request', (request) => {
    if (request.url() !== pageUrl) {
      requests.push(request.url());
    }
  });
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') {
      errors.push(message.text());
    }
  });

  const started = Date.now();
  await page.goto(pageUrl, { waitUntil: 'load', timeout: 60000 });
  // Rendered: the frame after the load has been painted.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const renderedMs = Date.now() - started;
  await page.waitForSelector('#controls:not([hidden])', { timeout: 30000 }).catch(() => {});
  const scriptReadyMs = Date.now() - started;
  if (options.timing) {
    const size = statSync(pageFile).size;
    console.log(`page ${(size / 1e6).toFixed(1)} MB: loaded and rendered in ${renderedMs} ms, ` +
      `filters ready in ${scriptReadyMs} ms`);
  }

  checkEqual(requests.length, 0, `requests made by the page (${requests.slice(0, 5).join(', ')})`);
  check(errors.length === 0, `errors in the page: ${errors.slice(0, 5).join(' | ')}`);
  check(await page.isVisible('#controls'), 'the script did not run: no controls (its hash?)');

  // A phase that throws (a control that never appears, say) fails with the others' findings kept.
  const phase = async (name, run) => {
    try {
      await run();
    } catch (error) {
      failures.push(`${name}: ${String(error).split('\n')[0]}`);
    }
  };
  if (expect) {
    page.setDefaultTimeout(15000);
    if (expect.hostile) {
      await phase('injection', () => checkNothingInjected(page));
    }
    await phase('content', () => checkContent(page, expect));
    await phase('filtered', () => checkFiltered(page, expect));
    if (expect.parts) {
      await phase('parts', () => checkParts(page, expect));
    }
    await phase('filters', () => checkFilters(page, expect));
    await phase('jumps', () => checkJumps(page, expect));
  }
  await phase('layout', () => checkLayout(page));

  if (expect) {
    // Without scripting the page reads the same, with no controls.
    const still = await launch(requests, false);
    const plain = still.pages()[0] || await still.newPage();
    await plain.goto(pageUrl, { waitUntil: 'load', timeout: 60000 });
    checkEqual(await plain.locator('li.issue').count(),
      expect.files.reduce((n, f) => n + f.issues.length, 0), 'issues without scripting');
    check(!(await plain.isVisible('#controls')), 'controls shown without scripting');
    // The folded summaries open without scripting.
    for (const name of Object.keys(expect.parts || {})) {
      const article = plain.locator('article.file', { has: plain.locator('h3', { hasText: name }) });
      await article.locator('details.parts > summary').click();
      check(await article.locator('details.parts .summary').isVisible(),
        `${name}: the summaries do not open without scripting`);
    }
    await still.close();
  }
  checkEqual(requests.length, 0, 'requests made by the page after the checks');
} finally {
  await context.close();
  for (const profile of profiles) {
    rmSync(profile, { recursive: true, force: true });
  }
}

if (failures.length > 0) {
  console.log(`FAIL: ${failures.length} checks failed`);
  for (const failure of failures.slice(0, 40)) {
    console.log(`  ${failure}`);
  }
  process.exit(1);
}
console.log('PASS');

async function checkContent(page, expect) {
  const content = await page.evaluate(() => {
    const text = (element) => (element ? element.textContent : null);
    const counts = {};
    document.querySelectorAll('#file-counts tr').forEach((row) => {
      counts[row.cells[0].textContent] = Number(row.cells[1].textContent);
    });
    const severities = {};
    document.querySelectorAll('#issue-counts tbody tr').forEach((row) => {
      severities[row.getAttribute('data-severity')] = Number(row.querySelector('.total').textContent);
    });
    const files = [...document.querySelectorAll('article.file')].map((article) => ({
      name: text(article.querySelector('h3')),
      issues: [...article.querySelectorAll('li.issue')].map((item) => {
        const mark = item.querySelector('pre.code mark');
        const gutter = item.querySelector('pre.code .ln');
        // The gutter's number on the marked line's row: the rows of code before the mark.
        let before = '';
        for (let node = gutter && gutter.nextSibling; mark && node && node !== mark; node = node.nextSibling) {
          before += node.textContent;
        }
        const numbers = gutter ? gutter.textContent.split('\n') : [];
        return {
          severity: item.getAttribute('data-severity'),
          description: text(item.querySelector('.desc')),
          code: [...item.querySelectorAll('.desc code')].map((element) => element.textContent),
          where: item.querySelector('.meta').lastChild.textContent,
          marked: mark ? Number(mark.getAttribute('data-line')) : null,
          markedNumber: mark ? numbers[before.split('\n').length - 1] : null,
          lineText: mark ? mark.textContent : null,
          codeLines: numbers.length,
        };
      }),
    }));
    const rows = [...document.querySelectorAll('#files tbody tr')].map((row) => ({
      name: row.cells[0].textContent,
      worst: row.cells[1].textContent,
      target: row.querySelector('a').getAttribute('href'),
      counts: [...row.querySelectorAll('td.n')].map((cell) => Number(cell.textContent)),
    }));
    const unreviewed = [...document.querySelectorAll('#unreviewed tbody tr')].map((row) => ({
      name: row.cells[0].textContent,
      outcome: row.cells[1].textContent,
      size: row.cells[2].textContent,
    }));
    return { counts, severities, files, rows, unreviewed };
  });

  for (const [label, value] of Object.entries(expect.counts)) {
    checkEqual(content.counts[label], value, `count "${label}"`);
  }
  for (const [severity, value] of Object.entries(expect.severities)) {
    checkEqual(content.severities[severity], value, `issues of severity ${severity}`);
  }
  checkEqual(content.files.length, expect.files.length, 'reviewed files');
  const byName = new Map(content.files.map((file) => [file.name, file]));
  for (const file of expect.files) {
    const found = byName.get(shown(file.name));
    if (!found) {
      failures.push(`no review of ${JSON.stringify(file.name).slice(0, 200)}`);
      continue;
    }
    checkEqual(found.issues.length, file.issues.length, `issues of ${file.name}`);
    file.issues.forEach((issue, i) => {
      const got = found.issues[i];
      if (!got) {
        return;
      }
      const where = `${file.name} issue ${i + 1}`;
      checkEqual(got.severity, issue.severity, `${where}: severity`);
      checkEqual(got.description, shown(withoutCodeMarks(issue.description)), `${where}: description`);
      checkEqual(JSON.stringify(got.code), JSON.stringify(codeSpans(issue.description)),
        `${where}: code spans`);
      checkEqual(got.where, issue.line === null ? 'no line given' : `line ${issue.line}`,
        `${where}: line`);
      if (issue.lineText === null) {
        checkEqual(got.marked, null, `${where}: code shown for a line outside the file`);
      } else {
        checkEqual(got.marked, issue.line, `${where}: marked line`);
        checkEqual(got.markedNumber, String(issue.line), `${where}: marked line's number`);
        checkEqual(got.lineText, shown(issue.lineText), `${where}: marked line's text`);
        check(got.codeLines >= 1 && got.codeLines <= 7, `${where}: ${got.codeLines} code lines`);
      }
    });
  }
  // Worst first: the rank of each row's worst severity never rises down the table, and the
  // counts from the most severe down (unknown with medium) never rise either.
  const rank = { critical: 4, high: 3, medium: 2, unknown: 2, low: 1, none: 0 };
  const key = (c) => [c[0], c[1], c[2] + c[4], c[3], c[4]];
  const before = (a, b) => {
    for (let i = 0; i < a.length; i++) {
      if (a[i] !== b[i]) {
        return a[i] > b[i];
      }
    }
    return true;
  };
  content.rows.forEach((row, i) => {
    if (i > 0) {
      const previous = content.rows[i - 1];
      check(rank[row.worst] <= rank[previous.worst],
        `row ${i + 1} (${row.worst}) after ${previous.worst}`);
      check(before(key(previous.counts), key(row.counts)),
        `row ${i + 1} (${row.counts}) after a less severe one (${previous.counts})`);
    }
    check(/^#f\d+$/.test(row.target), `row link ${row.target}`);
  });
  checkEqual(content.rows.length, expect.files.length, 'rows of the files table');
  checkEqual(JSON.stringify(content.unreviewed.map((u) => [u.name, u.outcome, u.size]).sort()),
    JSON.stringify(expect.unreviewed.map((u) => [shown(u.name), u.outcome, u.size]).sort()),
    'files without a review, their outcome and size');
}

// A description as it reads once its `code` spans are shown as code (the test's texts use
// single backticks only).
function withoutCodeMarks(text) {
  return text.replace(/`([^`]+)`/g, '$1');
}
function codeSpans(text) {
  return [...text.matchAll(/`([^`]+)`/g)].map((match) => match[1]);
}

// A file jumped to from the table starts below the sticky bar, in view.
async function checkJumps(page, expect) {
  const rows = await page.locator('#files tbody tr a').count();
  const picks = [...new Set([0, Math.floor(rows / 2), rows - 1])].filter((i) => i >= 0 && i < rows);
  for (const i of picks) {
    const link = page.locator('#files tbody tr a').nth(i);
    const target = await link.getAttribute('href');
    await link.evaluate((a) => a.click());
    await page.waitForFunction((hash) => location.hash === hash, target);
    // Until the heading has kept its place for five frames (the files around it get laid out).
    await page.evaluate((id) => new Promise((done) => {
      const heading = document.getElementById(id).querySelector('h3');
      let last = null;
      let still = 0;
      let frames = 0;
      const look = () => {
        const top = heading.getBoundingClientRect().top;
        still = top === last ? still + 1 : 0;
        last = top;
        if (still >= 5 || ++frames > 120) {
          done();
        } else {
          requestAnimationFrame(look);
        }
      };
      requestAnimationFrame(look);
    }), target.slice(1));
    const place = await page.evaluate((id) => {
      const heading = document.getElementById(id).querySelector('h3').getBoundingClientRect();
      const bar = document.getElementById('controls').getBoundingClientRect();
      return { top: heading.top, bottom: heading.bottom, bar: bar.bottom, height: innerHeight,
        scrolled: scrollY, room: document.documentElement.scrollHeight - innerHeight };
    }, target.slice(1));
    // The last files may sit where the page cannot scroll further: they are below the bar too.
    check(place.top >= place.bar, `row ${i + 1}: the file's name (top ${place.top}) is under the ` +
      `sticky bar (bottom ${place.bar})`);
    check(place.bottom <= place.height, `row ${i + 1}: the file's name is below the window`);
  }
}

// A file in parts: its issues first, then its parts' summaries folded, one line per part.
async function checkParts(page, expect) {
  for (const [name, parts] of Object.entries(expect.parts)) {
    const found = await page.evaluate(({ name }) => {
      const article = [...document.querySelectorAll('article.file')]
        .find((a) => a.querySelector('h3').textContent === name);
      if (!article) {
        return null;
      }
      const details = article.querySelector('details.parts');
      const list = article.querySelector('ol.issues');
      return {
        details: details !== null,
        open: details ? details.open : null,
        label: details ? details.querySelector('summary').textContent : null,
        lines: details ? details.querySelector('.summary').textContent.split('\n').length : 0,
        issuesFirst: details !== null && list !== null &&
          (list.compareDocumentPosition(details) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0,
        unfolded: article.querySelectorAll(':scope > p.summary').length,
        foldHeight: details ? details.getBoundingClientRect().height : -1,
      };
    }, { name: shown(name) });
    if (!found) {
      failures.push(`no review of ${name}`);
      continue;
    }
    check(found.details, `${name}: no folded summaries`);
    checkEqual(found.open, false, `${name}: summaries folded at first`);
    checkEqual(found.label, `Summaries of the ${parts} parts`, `${name}: the fold's label`);
    checkEqual(found.lines, parts, `${name}: summary lines`);
    check(found.issuesFirst, `${name}: the issues come before the summaries`);
    checkEqual(found.unfolded, 0, `${name}: summaries outside the fold`);
    check(found.foldHeight > 0 && found.foldHeight < 40,
      `${name}: the folded summaries take ${found.foldHeight} px`);
  }
}

// A change-focused page says so before anything else, with the base, the merge base and what
// the filter leaves out.
async function checkFiltered(page, expect) {
  const text = await page.evaluate(() => {
    const notice = document.querySelector('header #filtered');
    return notice ? notice.textContent : null;
  });
  if (!expect.filtered) {
    checkEqual(text, null, 'a notice of a filter on a page of a whole run');
    return;
  }
  const f = expect.filtered;
  checkEqual(text, `Changed files only: the files changed since the merge base ${f.mergeBase} of ` +
    `${f.base}. Filtered by REVIEW_FILTER=${f.mode}: the issues on changed lines are shown; ` +
    `${f.leftOut.toLocaleString('en-US')} of ${f.total.toLocaleString('en-US')} issues are left out.`,
  'the filter notice');
}

// No page is wider than the window, on a desktop and on a phone; the screenshots are kept.
async function checkLayout(page) {
  for (const [width, height, suffix] of [[1280, 800, ''], [390, 844, '-phone']]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const sizes = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      client: document.documentElement.clientWidth,
      body: document.body.scrollWidth,
    }));
    check(sizes.scroll <= sizes.client && sizes.body <= sizes.client,
      `at ${width}x${height} the page is ${Math.max(sizes.scroll, sizes.body)} px wide, ` +
      `wider than its ${sizes.client} px window`);
    if (options.screenshot) {
      const base = options.screenshot.replace(/\.png$/, '') + suffix;
      await page.screenshot({ path: `${base}.png` });
      // And a review with its code: the first file with an issue, scrolled to once the files
      // around it are laid out (they are drawn only near the view).
      const review = page.locator('article.file:has(li.issue)').first();
      if (await review.count() > 0) {
        for (let i = 0; i < 3; i++) {
          await review.evaluate((article) => article.scrollIntoView({ block: 'start' }));
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        }
        await page.screenshot({ path: `${base}-review.png` });
      }
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

async function visibleState(page) {
  return page.evaluate(() => {
    const shown = {};
    document.querySelectorAll('[data-shown]').forEach((cell) => {
      shown[cell.getAttribute('data-shown')] = Number(cell.textContent);
    });
    const visible = (element) => element.offsetParent !== null || element.getClientRects().length > 0;
    const issues = [...document.querySelectorAll('li.issue')].filter(visible)
      .map((item) => item.getAttribute('data-severity'));
    const files = [...document.querySelectorAll('article.file')].filter(visible).length;
    const rows = [...document.querySelectorAll('#files tbody tr')].filter(visible).length;
    return { shown, issues, files, rows };
  });
}

async function checkFilters(page, expect) {
  const all = expect.files.flatMap((file) => file.issues.map((issue) => ({ file, issue })));
  const before = await visibleState(page);
  checkEqual(before.issues.length, all.length, 'issues visible at first');
  checkEqual(before.shown.all, all.length, 'shown count at first');

  // Each severity switched off alone hides exactly its issues and takes them off the counts.
  for (const severity of ['critical', 'high', 'medium', 'low', 'unknown']) {
    const count = all.filter((x) => x.issue.severity === severity).length;
    if (count === 0) {
      continue;
    }
    await page.uncheck(`#show-${severity}`);
    const state = await visibleState(page);
    checkEqual(state.issues.filter((s) => s === severity).length, 0, `${severity} hidden`);
    checkEqual(state.issues.length, all.length - count, `issues shown without ${severity}`);
    checkEqual(state.shown[severity], 0, `shown count of ${severity} when off`);
    checkEqual(state.shown.all, all.length - count, `shown count without ${severity}`);
    checkEqual(state.rows, state.files, `table rows follow the files without ${severity}`);
    await page.check(`#show-${severity}`);
  }

  // The text filter: a word of one description, then a file name.
  const probe = all.find((x) => x.issue.description.length > 8 && !expect.hostile) || all[0];
  const queries = [];
  if (probe) {
    const word = probe.issue.description.split(/\s+/).find((w) => w.length >= 6) ||
      probe.issue.description.slice(0, 8);
    queries.push(word.slice(0, 40));
    queries.push(path.basename(probe.file.name));
  }
  queries.push('no file or description holds this');
  for (const query of queries) {
    const q = query.trim().toLowerCase();
    const expected = all.filter((x) => shown(x.file.name).toLowerCase().includes(q) ||
      shown(x.issue.description).toLowerCase().includes(q));
    await page.fill('#filter', query);
    await page.waitForFunction((n) => {
      const cell = document.querySelector('[data-shown="all"]');
      return cell && Number(cell.textContent) === n;
    }, expected.length, { timeout: 10000 }).catch(() => {});
    const state = await visibleState(page);
    checkEqual(state.issues.length, expected.length, `issues shown for "${query}"`);
    checkEqual(state.shown.all, expected.length, `shown count for "${query}"`);
    for (const severity of ['critical', 'high', 'medium', 'low']) {
      checkEqual(state.shown[severity], expected.filter((x) => x.issue.severity === severity).length,
        `shown ${severity} count for "${query}"`);
    }
    checkEqual(state.shown.files, state.files, `files count for "${query}"`);
  }
  await page.fill('#filter', '');
  await page.waitForFunction((n) => Number(document.querySelector('[data-shown="all"]').textContent) === n,
    all.length, { timeout: 10000 }).catch(() => {});
  checkEqual((await visibleState(page)).issues.length, all.length, 'issues after clearing the filter');
}

// Text from the model and file names must have made no element, no attribute and no script.
async function checkNothingInjected(page) {
  const found = await page.evaluate(() => {
    const tags = {};
    const handlers = [];
    const links = [];
    for (const element of document.querySelectorAll('*')) {
      const tag = element.tagName.toLowerCase();
      tags[tag] = (tags[tag] || 0) + 1;
      for (const attribute of element.attributes) {
        if (attribute.name.startsWith('on')) {
          handlers.push(`${tag} ${attribute.name}`);
        }
      }
      if (element.hasAttribute('href')) {
        links.push(element.getAttribute('href'));
      }
    }
    return { tags, handlers, links, pwned: window.__pwned === undefined ? null : String(window.__pwned) };
  });
  checkEqual(found.pwned, null, 'injected code ran (window.__pwned)');
  checkEqual(found.handlers.length, 0, `event handler attributes ${found.handlers.slice(0, 3)}`);
  check(found.links.every((href) => /^#f\d+$/.test(href)), `a link out of the page: ${found.links.find((h) => !/^#f\d+$/.test(h))}`);
  const allowed = new Set(['html', 'head', 'meta', 'title', 'style', 'body', 'header', 'h1', 'h2',
    'h3', 'p', 'code', 'main', 'section', 'table', 'caption', 'thead', 'tbody', 'tfoot', 'tr', 'th',
    'td', 'span', 'a', 'nav', 'label', 'input', 'article', 'ol', 'li', 'pre', 'mark', 'script', 'div']);
  for (const tag of Object.keys(found.tags)) {
    check(allowed.has(tag), `an element the page never makes: <${tag}> (${found.tags[tag]})`);
  }
  for (const tag of ['script', 'style', 'title', 'main', 'nav']) {
    checkEqual(found.tags[tag], 1, `<${tag}> elements`);
  }
  checkEqual(found.tags.meta, 4, '<meta> elements');
  checkEqual(found.tags.input, 6, '<input> elements (the controls)');
}
