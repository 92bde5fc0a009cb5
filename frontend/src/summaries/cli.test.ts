// @vitest-environment node
// The command line prints the same result the viewer gets.
import { spawnSync } from 'node:child_process';
import { resolve } from 'node:path';
import { describe, expect, it, vi } from 'vitest';

vi.setConfig({ testTimeout: 120_000 });

const frontend = resolve(import.meta.dirname, '../..');
const summarise = (...args: string[]) =>
  spawnSync(process.execPath, [resolve(frontend, 'node_modules/tsx/dist/cli.mjs'), 'src/summaries/cli.ts', ...args], {
    cwd: frontend,
    encoding: 'utf8',
    env: { ...process.env, INIT_CWD: resolve(frontend, '..') },
  });

describe('summarise command', () => {
  it.each([
    ['tests/fixtures/summaries/opme-ok.pdf', { kind: 'treasury-receipt', cif: '12345678', status: 'success' }],
  ])('prints the result for %s, relative to where it was called', (file, report) => {
    const run = summarise(file);
    expect(run.status).toBe(0);
    const result = JSON.parse(run.stdout);
    if (report) expect(result.report).toMatchObject(report);
    else expect(result).toEqual({ report: null, reason: 'unsupported' });
  });

  it('fails on a file it cannot read', () => {
    const run = summarise('tests/fixtures/summaries/missing.pdf');
    expect(run.status).toBe(1);
    expect(run.stderr).toContain('cannot read');
  });
});
