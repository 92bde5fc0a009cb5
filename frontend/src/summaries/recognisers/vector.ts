// The company's fiscal registration vector: one table of registrations
// (code, name, start, end, frequency) read against the document's date.
import { capture, cellsBetween, checkDate, normalise } from '../text';
import { type FiscalVectorReport, type Recogniser, type Registration, allPages } from '../types';

const PHRASES = ['date privind societatea', 'cod_imp', 'data_inceput', 'data_sfarsit', 'perfisc'];
const HEADER = ['cod_imp', 'semnificatie', 'data_inceput', 'data_sfarsit', 'perfisc'];
const ROW = /^(\d{2,4})\s+(.+?)\s+(\d+\/\d+\/\d+)\s+(\d+\/\d+\/\d+|[/\s]*?)\s*([^\s/][^/]*)?$/;
const SLASH_DATE = /\d{2}\/\d{2}\/\d{4}/;

export const fiscalVector: Recogniser = {
  id: 'anaf-fiscal-vector-v1',
  matches: (ctx) => {
    const t = normalise(ctx.firstPage.text);
    return PHRASES.every((p) => t.includes(p));
  },
  async parse(ctx): Promise<FiscalVectorReport | null> {
    const first = ctx.firstPage;
    const cif = capture(first.text, /CUI-ul\s*:?\s*(\d+)/i);
    const cells = first.lines.flatMap((l) => l.cells);
    const left = cells.find((c) => normalise(c.text) === 'date privind societatea');
    const right = cells.find((c) => normalise(c.text).includes('ce are cui-ul'));
    const ref = first.lines.findIndex((l) => normalise(l.text).includes('la data de'));
    if (cif === '' || !left || !right || ref < 0) return null;
    const refText = first.lines.slice(0, ref + 1).map((l) => l.text).join('\n');
    const refDate = capture(refText, /(\d{2}\/\d{2}\/\d{4})/);
    const reference = checkDate(refDate);
    if (reference === null) return null;
    const company = first.lines
      .slice(0, ref)
      .map((l) => cellsBetween(l, left.x + left.width, right.x))
      .filter((t) => t !== '')
      .join(' ');
    const registrations: Registration[] = [];
    for (const page of await allPages(ctx)) {
      const header = page.lines.findIndex((l) => {
        const n = normalise(l.text);
        return HEADER.every((h) => n.includes(h));
      });
      if (header < 0) {
        if (page.lines.length > 0) return null;
        continue;
      }
      for (const line of page.lines.slice(header + 1)) {
        const m = ROW.exec(line.text);
        if (!m || !SLASH_DATE.test(m[3])) return null;
        const [, code, name, start, endText, frequency] = m;
        const end = /\d/.test(endText) ? endText : '';
        const s = checkDate(start);
        const e = end === '' ? null : checkDate(end);
        if (!frequency || name.trim() === '' || s === null || (end !== '' && (e === null || e < s))) return null;
        registrations.push({
          code,
          name: name.trim(),
          start,
          end,
          frequency: frequency.trim(),
          status: s > reference ? 'future' : e !== null && e < reference ? 'ended' : 'active',
          page: page.number,
        });
      }
    }
    if (registrations.length === 0 || company === '') return null;
    return {
      kind: 'fiscal-vector',
      title: 'Date fiscale ale societății',
      company,
      cif,
      date: refDate,
      warnings: [],
      registrations,
    };
  },
};
