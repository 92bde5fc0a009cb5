// @vitest-environment node
// Documents built to hurt: each must end as "unreadable" or "unsupported"
// within the reading limits, and an abort must stop the work.
import { readFileSync } from 'node:fs';
import { describe, expect, it, vi } from 'vitest';
import { MAX_CHARACTERS, readingContext, TooMuchText } from './reader';
import { summariseBytes } from './run';
import { buildPdf, seeded } from './testing/pdfWriter';
import { parseXml, XmlError } from './xml';

// pdf.js is slow on a busy machine; this only keeps a hung test from running forever.
vi.setConfig({ testTimeout: 60_000 });

const dir = new URL('../../../tests/fixtures/summaries/', import.meta.url);
const fixture = (name: string) => new Uint8Array(readFileSync(new URL(name, dir)));
const run = (data: Uint8Array) => summariseBytes(data, new AbortController().signal);
const encode = (s: string) => new TextEncoder().encode(s);

const IBAN = 'RO12TREZ2165069XXX001234';
const statementPage = { lines: ['EXTRAS DE CONT', 'Denumire: ALFA SRL', `IBAN ${IBAN}`] };
const goodXml = `<extras Denumire_EP="ALFA SRL" Data_extras="20250314"><cont_ext><cont Cod_IBAN="${IBAN}">20A</cont>
<Sold_precedent Sumad="0" Sumac="10.00"/><Rulaj_zi Sumad="0" Sumac="0"/><Sold_final Sumad="0" Sumac="10.00"/></cont_ext></extras>`;
const statement = (...xml: (string | Uint8Array)[]) =>
  buildPdf({
    pages: [statementPage],
    attachments: xml.map((x, i) => ({ name: `extras${i}.xml`, data: typeof x === 'string' ? encode(x) : x })),
  });

describe('hostile documents', () => {
  it('reads the hand-made statement, so the variants below fail for their own reason', async () => {
    const result = await run(statement(goodXml));
    expect(result.report).toMatchObject({ kind: 'treasury', company: 'ALFA SRL', accounts: [{ iban: IBAN, closing: 1000 }] });
  });

  const entity = `<!DOCTYPE extras [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>\n${goodXml.replace('ALFA SRL"', 'ALFA SRL" X="&b;"')}`;
  const invalidUtf8 = new Uint8Array([...encode(goodXml.slice(0, 40)), 0xc3, 0x28, ...encode(goodXml.slice(40))]);
  const huge = encode(goodXml.replace('<cont_ext>', `<!--${'x'.repeat(9_000_000)}--><cont_ext>`));
  const bareEntity = goodXml.replace('ALFA SRL"', 'ALFA SRL" X="&nbsp;"');

  it.each([
    ['not a PDF', () => encode('this is a plain text file, not a PDF at all\n'.repeat(50))],
    ['empty', () => new Uint8Array()],
    ['truncated', () => fixture('treasury-ok.pdf').slice(0, 4000)],
    ['encrypted', () => fixture('encrypted.pdf')],
    ['10,000 pages', () => buildPdf({ pages: [statementPage], repeatLastPage: 10_000 })],
    ['501 pages', () => buildPdf({ pages: [statementPage], repeatLastPage: 501 })],
    ['XML with a DOCTYPE and entities', () => statement(entity)],
    ['XML with an undeclared entity', () => statement(bareEntity)],
    ['XML of 9 MB', () => statement(huge)],
    ['XML that is not UTF-8', () => statement(invalidUtf8)],
    ['two different XML files', () => statement(goodXml, goodXml.replace('10.00', '11.00'))],
    ['XML whose root is not a statement', () => statement(`<other>${goodXml}</other>`)],
  ])('%s', async (_, make) => {
    const result = await run(make());
    expect(result.report).toBeNull();
  });

  it('gives up on a text layer of millions of characters', async () => {
    // Distinct lines: the same text at the same place would count once, as bold.
    const lines = Array.from({ length: Math.ceil(MAX_CHARACTERS / 5000) + 10 }, (_, i) => String(i).padStart(5, '0') + 'x'.repeat(4995));
    const result = await run(buildPdf({ pages: [{ lines: ['EXTRAS DE CONT', ...lines], fontSize: 0.2 }] }));
    expect(result).toEqual({ report: null, reason: 'unreadable' });
  }, 120_000);

  it('counts characters over the whole document, not per page', async () => {
    const line = 'y'.repeat(1000);
    const source = {
      numPages: 9,
      pageRuns: async () => ({ width: 595, runs: Array.from({ length: 400 }, (_, i) => ({ text: line, x: 10, y: i * 10, width: 100 })) }),
      attachments: async () => [],
    };
    const page = readingContext(source, new AbortController().signal);
    for (let n = 1; n <= 7; n++) await page(n);
    await expect(page(8)).rejects.toBeInstanceOf(TooMuchText);
  });

  it('stops when aborted, and passes the abort on', async () => {
    const controller = new AbortController();
    const seen: number[] = [];
    const work = summariseBytes(fixture('fiscal-ok.pdf'), controller.signal, (n) => {
      seen.push(n);
      controller.abort(new Error('moved on'));
    });
    await expect(work).rejects.toThrow('moved on');
    expect(seen).toEqual([1]);
  });

  it('does not start when already aborted', async () => {
    const controller = new AbortController();
    controller.abort(new Error('gone'));
    await expect(summariseBytes(fixture('fiscal-ok.pdf'), controller.signal)).rejects.toThrow('gone');
  });

  it('survives damaged copies of real fixtures (fixed seed)', async () => {
    const random = seeded(17);
    const names = ['summons-ok.pdf', 'treasury-ok.pdf', 'vat-ok.pdf', 'decision-ok.pdf'];
    for (let round = 0; round < 8; round++) {
      const data = fixture(names[round % names.length]);
      for (let i = 0; i < 20; i++) data[Math.floor(random() * data.length)] = Math.floor(random() * 256);
      const result = await run(data);
      expect(['object']).toContain(typeof result);
      if (result.report === null) expect(['unreadable', 'unsupported']).toContain(result.reason);
    }
  }, 120_000);
});

describe('XML reader', () => {
  it.each([
    ['<a x="1" y=\'2\'><b>t&amp;&lt;&#x41;&#66;</b><![CDATA[<raw>]]><!-- c --><?pi x?></a>', 'a', 't&<AB<raw>'],
    ['\ufeff<?xml version="1.0"?>\n<p:a xmlns:p="u"><p:b/></p:a>\n', 'a', ''],
  ])('reads %j', (text, local, inner) => {
    const root = parseXml(text);
    expect(root.local).toBe(local);
    const flat = (e: typeof root): string => e.children.map((c) => (typeof c === 'string' ? c : flat(c))).join('');
    expect(flat(root)).toBe(inner);
  });

  it.each([
    '<a>',
    '<a></b>',
    '<a/><b/>',
    '<a x="1" x="2"/>',
    '<a>&foo;</a>',
    '<a>& b</a>',
    '<!DOCTYPE a><a/>',
    '<a><!DOCTYPE a></a>',
    '<a x=1/>',
    '<a>&#0;</a>',
    'text',
    '',
  ])('refuses %j', (text) => {
    expect(() => parseXml(text)).toThrow(XmlError);
  });

  it('throws nothing but its own error on random input (fixed seed)', () => {
    const random = seeded(4242);
    const alphabet = ['<', '>', '/', '=', '"', "'", '&', ';', '#', 'x', 'a', 'b', ':', ' ', '!', '?', '-', '[', ']', 'CDATA', '\n', 'é'];
    for (let i = 0; i < 3000; i++) {
      const n = Math.floor(random() * 40);
      let text = '';
      for (let j = 0; j < n; j++) text += alphabet[Math.floor(random() * alphabet.length)];
      try {
        parseXml(text);
      } catch (e) {
        expect(e).toBeInstanceOf(XmlError);
      }
    }
  });

  it('handles deep nesting without running out of stack', () => {
    expect(() => parseXml('<a>'.repeat(10000) + '</a>'.repeat(10000))).toThrow(XmlError);
    expect(parseXml('<a>'.repeat(1000) + '</a>'.repeat(1000)).local).toBe('a');
  });
});
