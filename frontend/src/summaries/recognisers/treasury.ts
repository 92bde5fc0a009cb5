// Treasury account statement: the figures come from the XML data file the
// Treasury attaches to the PDF; the PDF's own first page must name the
// company and, for a one-account statement, the account.
import { MAX_ATTACHMENT_BYTES } from '../reader';
import { displayDate, normalise, xmlAmount } from '../text';
import { type Account, type Movement, type Recogniser, type TreasuryReport, fail } from '../types';
import { type XmlElement, childElements, parseXml, serialise, textOf } from '../xml';

const utf8 = new TextDecoder('utf-8', { fatal: true });

/** A value written either as an attribute or as a child element. */
function field(e: XmlElement, name: string): string | undefined {
  const attr = e.attributes.get(name);
  if (attr !== undefined) return attr;
  const child = childElements(e, name)[0];
  return child ? textOf(child) : undefined;
}

function requiredAmount(e: XmlElement, name: string): number {
  const v = xmlAmount(field(e, name) ?? '');
  if (v === null) fail(`${name} is no amount`);
  return v;
}

function pair(account: XmlElement, name: string, required: true): { debit: number; credit: number };
function pair(account: XmlElement, name: string, required: false): { debit: number; credit: number } | null;
function pair(account: XmlElement, name: string, required: boolean) {
  const e = childElements(account, name)[0];
  if (!e) {
    if (required) fail(`${name} missing`);
    return null;
  }
  return { debit: requiredAmount(e, 'Sumad'), credit: requiredAmount(e, 'Sumac') };
}

function candidate(content: Uint8Array): XmlElement | null {
  if (content.byteLength > MAX_ATTACHMENT_BYTES) return null;
  let text: string;
  try {
    text = utf8.decode(content);
  } catch {
    return null;
  }
  if (!/<([\w.-]+:)?extras[\s/>]/.test(text) || /<!(DOCTYPE|ENTITY)/i.test(text)) return null;
  try {
    const root = parseXml(text);
    return root.local === 'extras' ? root : null;
  } catch {
    return null;
  }
}

function movement(e: XmlElement): Movement {
  const text = (name: string) => (field(e, name) ?? '').trim();
  return {
    document: text('nrdoc'),
    documentDate: displayDate(text('datadoc')),
    paymentDate: displayDate(text('databan')),
    reference: text('nrrefdest'),
    iban: text('ibanbfpl'),
    cif: text('platitor'),
    name: text('numepb'),
    debit: requiredAmount(e, 'sumad'),
    credit: requiredAmount(e, 'sumac'),
    description: text('explicatii'),
  };
}

function account(e: XmlElement, warnings: string[]): Account {
  const cont = childElements(e, 'cont')[0];
  if (!cont) fail('account without cont');
  const iban = (cont.attributes.get('Cod_IBAN') ?? '').trim();
  const opening = pair(e, 'Sold_precedent', true);
  const closing = pair(e, 'Sold_final', true);
  const day = pair(e, 'Rulaj_zi', true);
  const totals = pair(e, 'Total_sume', false);
  const movements = childElements(e, 'cont_misc').map(movement);
  const a: Account = {
    account: textOf(cont).trim(),
    iban,
    opening: opening.credit - opening.debit,
    closing: closing.credit - closing.debit,
    debit: day.debit,
    credit: day.credit,
    totalDebit: totals?.debit ?? null,
    totalCredit: totals?.credit ?? null,
    movements,
  };
  if (a.opening + a.credit - a.debit !== a.closing) {
    warnings.push(`Soldurile și rulajele nu se reconciliază pentru ${iban}. Verificați PDF-ul original.`);
  }
  const sum = (k: 'debit' | 'credit') => movements.reduce((s, m) => s + m[k], 0);
  if (sum('debit') !== a.debit || sum('credit') !== a.credit) {
    warnings.push(`Mișcările nu acoperă rulajul declarat pentru ${iban}.`);
  }
  const declared = cont.attributes.get('Nr_op');
  if (declared !== undefined && Number(declared.trim()) !== movements.length) {
    warnings.push(`Numărul de mișcări diferă de cel declarat în XML pentru ${iban}.`);
  }
  return a;
}

export const treasuryStatement: Recogniser = {
  id: 'treasury-statement-xml-v1',
  matches: (ctx) => ctx.attachments.length > 0 && normalise(ctx.firstPage.text).includes('extras de cont'),
  async parse(ctx): Promise<TreasuryReport | null> {
    const distinct = new Map<string, { root: XmlElement; name: string }>();
    for (const a of ctx.attachments) {
      const root = candidate(a.content);
      if (!root) continue;
      const key = serialise(root);
      if (!distinct.has(key)) distinct.set(key, { root, name: a.name.split(/[\\/]/).pop() || 'XML încorporat' });
    }
    if (distinct.size !== 1) return null;
    const [{ root, name }] = distinct.values();
    const warnings: string[] = [];
    const accounts = childElements(root, 'cont_ext').map((e) => account(e, warnings));
    if (accounts.length === 0) return null;
    const page = normalise(ctx.firstPage.text);
    const company = (root.attributes.get('Denumire_EP') ?? '').trim();
    if (company !== '' && !page.includes(normalise(company))) return null;
    if (accounts.length === 1 && (accounts[0].iban === '' || !ctx.firstPage.text.includes(accounts[0].iban))) return null;
    return {
      kind: 'treasury',
      title: 'Extras de cont · Trezorerie',
      company,
      cif: '',
      date: displayDate((root.attributes.get('Data_extras') ?? '').trim()),
      warnings,
      accounts,
      source: name,
    };
  },
};
