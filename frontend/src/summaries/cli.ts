// `npm run summarise -- FILE.pdf`: prints what the viewer would make of a
// document, as JSON. Exit status 0 whenever a result was given.
import { readFile } from 'node:fs/promises';
import { resolve } from 'node:path';
import { summariseBytes } from './run';

async function main(): Promise<number> {
  const file = process.argv[2];
  if (!file || process.argv.length > 3) {
    process.stderr.write('usage: npm run summarise -- FILE.pdf\n');
    return 2;
  }
  // npm runs scripts in frontend/; a relative name is meant from where npm was called.
  const path = resolve(process.env.INIT_CWD ?? process.cwd(), file);
  let data: Uint8Array;
  try {
    data = new Uint8Array(await readFile(path));
  } catch (e) {
    process.stderr.write(`summarise: cannot read ${file}: ${(e as Error).message}\n`);
    return 1;
  }
  const result = await summariseBytes(data, new AbortController().signal);
  process.stdout.write(`${JSON.stringify(result, null, 2)}\n`);
  return 0;
}

main().then(
  (code) => process.exit(code),
  (e) => {
    process.stderr.write(`summarise: ${(e as Error).stack ?? e}\n`);
    process.exit(1);
  },
);
