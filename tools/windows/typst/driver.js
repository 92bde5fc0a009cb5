// The Typst command of the Windows program, run as `node.exe typst\driver.js`
// beside norvane.exe. It answers the part of the Typst command line that the
// PDF renderer uses, with the same output:
//
//   driver.js --version
//       typst 0.14.2 (typst.ts 0.7.0)
//   driver.js compile --root R --font-path F --diagnostic-format short MAIN OUT
//       writes OUT; on errors prints "file:line:col: error: message" lines on
//       stderr and exits with 1
//
// The compiler is the Typst Node addon. Only the fonts of --font-path (and the
// compiler's own) are used, so the machine's fonts never change a PDF; files
// outside --root cannot be read by the document.
'use strict';

const fs = require('fs');
const path = require('path');

// The Typst release inside the addon this folder's package-lock.json pins.
const TYPST_VERSION = '0.14.2';
const ADDON_VERSION = '0.7.0';
const ADDON_FILE = 'typst-ts-node-compiler.win32-x64-msvc.node';

// Node's process.stdout and process.stderr fail on pipes under Wine (EBADF);
// plain writes to the descriptors work everywhere.
function out(text) {
  fs.writeSync(1, text);
}
function err(text) {
  fs.writeSync(2, text);
}

function usage(message) {
  err(`error: ${message}\n` +
      'usage: driver.js --version | compile --root DIR --font-path DIR [--diagnostic-format short] MAIN.typ OUT.pdf\n');
  process.exit(2);
}

// The addon beside this script (the installed layout), else the npm package's
// copy (the source tree).
function loadAddon() {
  const places = [
    path.join(__dirname, ADDON_FILE),
    path.join(__dirname, 'node_modules', '@myriaddreamin', 'typst-ts-node-compiler-win32-x64-msvc', ADDON_FILE),
  ];
  const found = places.find((p) => fs.existsSync(p));
  if (!found) throw new Error(`the Typst addon ${ADDON_FILE} is missing beside ${__dirname}`);
  return require(found);
}

function parseCompile(args) {
  const opts = {root: null, fontPaths: [], format: 'short', files: []};
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    const value = () => {
      if (i + 1 >= args.length) usage(`${a} needs a value`);
      return args[++i];
    };
    if (a === '--root') opts.root = value();
    else if (a === '--font-path') opts.fontPaths.push(value());
    else if (a === '--diagnostic-format') opts.format = value();
    else if (a.startsWith('--')) usage(`unknown option ${a}`);
    else opts.files.push(a);
  }
  if (opts.files.length !== 2) usage('compile takes one input and one output file');
  if (opts.format !== 'short') usage(`diagnostic format ${opts.format} is not supported`);
  return opts;
}

// The addon's severities are numbered as in the Language Server Protocol.
const SEVERITIES = {1: 'error', 2: 'warning', 3: 'info', 4: 'hint'};
function severity(d) {
  return SEVERITIES[d.severity] || String(d.severity || 'error').toLowerCase();
}

// The line and column (both from 1) of a diagnostic; the addon counts from 0.
function position(d) {
  const start = d.range && d.range.start;
  if (!start) return null;
  return [start.line + 1, (start.character ?? start.column ?? 0) + 1];
}

// One line per diagnostic, as the Typst command line's short format writes it.
function shortLine(d, mainFile) {
  const message = String(d.message || '').replace(/\s+/g, ' ').trim();
  const at = position(d);
  let file = d.path || '';
  if (file && path.isAbsolute(file)) file = path.relative(process.cwd(), file) || file;
  if (!file) file = mainFile;
  const where = at ? `${file}:${at[0]}:${at[1]}: ` : file ? `${file}: ` : '';
  let line = `${where}${severity(d)}: ${message}`;
  for (const hint of d.hints || []) line += `\n${where}hint: ${String(hint).trim()}`;
  return line;
}

function compile(args) {
  const opts = parseCompile(args);
  const [mainFile, outFile] = opts.files;
  const root = path.resolve(opts.root || path.dirname(path.resolve(mainFile)));
  const main = path.resolve(mainFile);
  if (path.relative(root, main).startsWith('..')) {
    err('error: source file must be contained in project root\n');
    process.exit(1);
  }
  const {NodeCompiler} = loadAddon();
  const compiler = NodeCompiler.create({workspace: root, fontArgs: [{fontPaths: opts.fontPaths.map((p) => path.resolve(p))}]});
  const result = compiler.compile({mainFilePath: main});
  const failure = result.takeError();
  const doc = result.result;
  if (failure || !doc) {
    // The full diagnostics carry the positions; the short ones only the texts.
    let diags = [];
    if (failure) {
      try {
        diags = compiler.fetchDiagnostics(failure) || [];
      } catch (_) {
        diags = failure.shortDiagnostics || [];
      }
    }
    const lines = diags.filter((d) => severity(d) === 'error').map((d) => shortLine(d, mainFile));
    err((lines.length ? lines.join('\n') : 'error: compile failed') + '\n');
    process.exit(1);
  }
  const pdf = compiler.pdf(doc);
  fs.writeFileSync(path.resolve(outFile), pdf);
}

function main(argv) {
  if (argv.length === 1 && (argv[0] === '--version' || argv[0] === '-V')) {
    out(`typst ${TYPST_VERSION} (typst.ts ${ADDON_VERSION})\n`);
    return;
  }
  if (argv[0] === 'compile' || argv[0] === 'c') return compile(argv.slice(1));
  usage(argv.length ? `unknown command ${argv[0]}` : 'no command');
}

try {
  main(process.argv.slice(2));
} catch (e) {
  err(`error: ${e && e.message ? e.message : e}\n`);
  process.exit(1);
}
