import { describe, expect, it } from 'vitest';
import { linesOf } from './reader';
import {
  capture,
  cellsBetween,
  checkDate,
  displayDate,
  documentIdentity,
  makeLine,
  normalise,
  romanianAmount,
  sectionText,
  trimmedPage,
  xmlAmount,
} from './text';
import { ParseFailure } from './types';

describe('amounts', () => {
  it.each([
    ['1.234,56', 123456],
    ['7,5', 750],
    ['1,234.56', null],
    ['\u221212,00', -1200],
    ['-12,00', -1200],
    ['+3', 300],
    ['1 234,56', 123456],
    ['1\u00a0234,56', 123456],
    ['1234,5', 123450],
    ['0,07', 7],
    ['12.34', null],
    ['1.2345,00', null],
    ['1,234', null],
    ['', null],
    ['-', null],
    ['abc', null],
    ['99999999999999999999,00', null],
  ])('Romanian %j → %j', (text, bani) => {
    expect(romanianAmount(text)).toBe(bani);
  });

  it.each([
    ['4000.00', 400000],
    ['320.75', 32075],
    ['0', 0],
    ['-50.5', -5050],
    ['1.234,56', null],
    ['1,5', null],
    ['12.345', null],
    ['', null],
  ])('XML %j → %j', (text, bani) => {
    expect(xmlAmount(text)).toBe(bani);
  });
});

describe('dates', () => {
  it.each([
    ['20250314', '14.03.2025'],
    ['5-Jan-2025', '05.01.2025'],
    ['14-MAR-2025', '14.03.2025'],
    ['14-Foo-2025', '14-Foo-2025'],
    ['14.03.2025', '14.03.2025'],
    ['', ''],
  ])('display %j → %j', (text, shown) => {
    expect(displayDate(text)).toBe(shown);
  });

  it.each([
    ['14.03.2025', 20250314],
    ['14/03/2025', 20250314],
    ['29.02.2024', 20240229],
    ['29.02.2025', null],
    ['31.04.2025', null],
    ['00.01.2025', null],
    ['01.13.2025', null],
    ['1.03.2025', null],
    ['14.03.25', null],
  ])('check %j → %j', (text, value) => {
    expect(checkDate(text)).toBe(value);
  });
});

describe('normalised text', () => {
  it.each([
    ['Fișă  sintetică\nTOTALĂ', 'fisa sintetica totala'],
    ['şi ș ţ ț', 'si s t t'],
    ['Î â Ă', 'i a a'],
    ['  Declarație  ', 'declaratie'],
  ])('%j → %j', (text, normal) => {
    expect(normalise(text)).toBe(normal);
  });

  it('captures the first group, trimmed, or nothing', () => {
    expect(capture('Cod Fiscal:  123 ', /Cod Fiscal:(.*)/)).toBe('123');
    expect(capture('nimic', /Cod Fiscal:(.*)/)).toBe('');
  });
});

describe('cells and lines', () => {
  const cell = (text: string, x: number, width = 10, y = 100) => ({ text, x, y, width });

  it('joins runs on one baseline, drops blanks and bold doubles', () => {
    const lines = linesOf([
      { text: 'B', x: 50, y: 101.5, width: 5 },
      { text: ' ', x: 40, y: 100, width: 5 },
      { text: 'A', x: 10, y: 100, width: 5 },
      { text: 'A', x: 10.3, y: 100.2, width: 5 },
      { text: 'A', x: 30, y: 100, width: 5 },
      { text: 'C', x: 10, y: 103, width: 5 },
    ]);
    expect(lines.map((l) => [l.y, l.text])).toEqual([
      [100, 'A A B'],
      [103, 'C'],
    ]);
  });

  it('takes cells by their centre, left edge in, right edge out', () => {
    const line = makeLine(0, [cell('a', 0), cell('b', 10), cell('c', 20)]);
    expect(cellsBetween(line, 5, 25)).toBe('a b');
    expect(cellsBetween(line, 15, 25.1)).toBe('b c');
    expect(cellsBetween(line, 6, 15)).toBe('');
  });

  it('drops the left margin and lines left blank', () => {
    const page = {
      number: 1,
      width: 100,
      lines: [makeLine(1, [cell('note', 2), cell('kept', 6)]), makeLine(2, [cell('margin only', 5.9)])],
      text: '',
    };
    expect(trimmedPage(page).text).toBe('kept');
  });
});

describe('document identity', () => {
  it.each([
    ['Către: 123 ALFA SRL\nNr. 45 din 10.03.2025\nDosar de executare nr. 9/2025', ['123', 'ALFA SRL', '45', '10.03.2025', '9/2025']],
    ['Catre : 123 ALFA\nNr.45 din 10.03.2025\nDosar fiscal nr 77', ['123', 'ALFA', '45', '10.03.2025', '77']],
    ['C ătre:123 ALFA\nNr. 45 din 10.03.2025', ['123', 'ALFA', '45', '10.03.2025', '']],
  ])('%j', (text, [cif, company, number, date, caseNumber]) => {
    expect(documentIdentity(text)).toEqual({ cif, company, number, date, caseNumber });
  });

  it.each([
    'Nr. 45 din 10.03.2025',
    'Către: 123 ALFA',
    'Către: 123 ALFA\nNr. 45 din 31.02.2025',
    'Către: 123 ALFA\nVezi Nr. 45 din 10.03.2025',
  ])('fails without both parts: %j', (text) => {
    expect(() => documentIdentity(text)).toThrow(ParseFailure);
  });

  it('cuts a section from its start to the next end', () => {
    const text = 'x Dacă în termen\nde 15 zile plătiți. Toate cheltuielile y';
    expect(sectionText(text, /Dacă în termen/, /Toate cheltuielile/)).toBe('Dacă în termen de 15 zile plătiți.');
    expect(sectionText(text, /Dacă în termen/, /nicăieri/)).toBe('');
    expect(sectionText(text, /nicăieri/, /Toate/)).toBe('');
  });
});
