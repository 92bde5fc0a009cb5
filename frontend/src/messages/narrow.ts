// The archive's search, repeated in the page over a list already held: a
// narrower search (more typed letters, a company, a type or a shorter
// period) keeps exactly the held rows that the archive would answer, in the
// same order, without asking for them again. The rules are the archive's:
//  - the text is found in the type, the company's code or the details, with
//    ASCII letters compared without case and every other character exactly;
//  - "%" and "_" are the archive's wildcards, so a text holding either is
//    always asked of the archive;
//  - company and type compare exactly; a period keeps the stamps from its
//    first day to the last second of its last day.
// The archive orders every answer the same way (newest first, then by the
// order of intake), so the rows kept from a wider answer are already in the
// order of the narrower one.
import type { MessageInfo } from '../native/types';

export interface MessageFilters {
  query: string;
  cif: string;
  type: string;
  from: string;
  to: string;
}

const WILDCARDS = /[%_]/;

/** Whether `wide`'s answer holds every row of `narrow`'s. */
export function covers(wide: MessageFilters, narrow: MessageFilters): boolean {
  if (WILDCARDS.test(wide.query) || WILDCARDS.test(narrow.query)) return false;
  if (!textPattern(wide.query).test(narrow.query)) return false;
  if (wide.cif !== '' && wide.cif !== narrow.cif) return false;
  if (wide.type !== '' && wide.type !== narrow.type) return false;
  // A period's bounds compare as texts, as the archive compares them.
  if (wide.from !== '' && (narrow.from === '' || narrow.from < wide.from)) return false;
  if (wide.to !== '' && (narrow.to === '' || narrow.to > wide.to)) return false;
  return true;
}

// A pattern that finds `text` as the archive does: each ASCII letter in
// either case, every other character as it is (no "i" flag, which would fold
// letters outside ASCII as well).
function textPattern(text: string): RegExp {
  let source = '';
  for (const ch of text) {
    if (/^[a-zA-Z]$/.test(ch)) source += `[${ch.toLowerCase()}${ch.toUpperCase()}]`;
    else source += ch.replace(/[\\^$.*+?()[\]{}|/-]/g, '\\$&');
  }
  return new RegExp(source);
}

/** The rows of `rows` that the archive answers for `f`, in their order. */
export function narrowMessages(rows: readonly MessageInfo[], f: MessageFilters): MessageInfo[] {
  const text = f.query === '' ? null : textPattern(f.query);
  const last = f.to === '' ? '' : `${f.to}T23:59:59Z`;
  return rows.filter(
    (m) =>
      (f.cif === '' || m.cif === f.cif) &&
      (f.type === '' || m.type === f.type) &&
      (f.from === '' || m.created_at_iso >= f.from) &&
      (last === '' || m.created_at_iso <= last) &&
      (text === null || text.test(m.type) || text.test(m.cif) || text.test(m.details)),
  );
}
