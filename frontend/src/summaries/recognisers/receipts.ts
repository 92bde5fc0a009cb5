// Upload receipts: the Treasury's for a multiple payment order, and ANAF's
// for a declaration.
import { capture, normalise } from '../text';
import { type ReceiptReport, type ReceiptStatus, type Recogniser, allPages } from '../types';

export const treasuryReceipt: Recogniser = {
  id: 'treasury-opme-receipt-v1',
  matches: (ctx) => {
    const t = normalise(ctx.firstPage.text);
    return t.includes('ordin de plata multiplu electronic') || t.includes('fxb-ope-001');
  },
  async parse(ctx): Promise<ReceiptReport | null> {
    const text = ctx.firstPage.text;
    const state = capture(text, /Stare validare\s*:[ \t]*([^\n]*)/i);
    const cif = capture(text, /Cod Fiscal\s*:\s*(\d+)/i);
    if (state === '' || cif === '') return null;
    const n = normalise(state);
    const status: ReceiptStatus =
      n === 'valid' ? 'success' : n.includes('invalid') || n.includes('ero') || n.includes('respins') ? 'error' : 'unknown';
    const message = capture(text, /Mesaj validare\s*:([\s\S]*)$/i).replace(/\s*FXB-OPE-001[\s\S]*$/i, '');
    return {
      kind: 'treasury-receipt',
      title: 'Recipisă ordin de plată · Trezorerie',
      company: capture(text, /Denumire Entitate\s*:[ \t]*([^\n]*)/i),
      cif,
      date: capture(text, /Data document\s*:[ \t]*([^\n]*)/i),
      warnings: [],
      status,
      statusText: state,
      fields: [
        { label: 'ID OPME / DEDOC', value: capture(text, /\(\s*ID DEDOC\s*\)\s*:\s*(\d+)/i) },
        { label: 'Număr document', value: capture(text, /Num[aă]r document\s*:\s*(\S+)/i) },
        { label: 'Procesat la', value: capture(text, /Procesat la data\s*:[ \t]*([^\n]*)/i) },
      ],
      messages: message.trim() === '' ? [] : [message.trim()],
    };
  },
};

const NO_ERRORS = 'nu exista erori de validare';
const ERROR_WORDS = ['exista erori', 'erori de validare', 'declaratie invalida', 'respins', 'eroare'];
const MESSAGE_WORDS = ['erori', 'eroare', 'atention', 'avertiz', 'respins', 'invalid'];

export const declarationReceipt: Recogniser = {
  id: 'anaf-declaration-receipt-v1',
  matches: (ctx) => {
    const t = normalise(ctx.firstPage.text);
    return t.includes('index incarcare:') && t.includes('declaratie');
  },
  async parse(ctx): Promise<ReceiptReport | null> {
    const lines = (await allPages(ctx)).flatMap((p) => p.lines.map((l) => l.text));
    const text = lines.join('\n');
    const form = capture(text, /\btip\s+([A-Za-z]\d+)\b/i);
    const cif = capture(text, /\bCIF\s*:\s*(\d+)/);
    if (form === '' || cif === '') return null;
    const period = /perioada de raportare\D*?(\d{1,2})\D{1,20}?(\d{4})/i.exec(normalise(text));
    const n = normalise(text);
    const noErrors = n.includes(NO_ERRORS);
    const rest = n.replace(NO_ERRORS, '');
    const errors = ERROR_WORDS.some((w) => rest.includes(w));
    const status: ReceiptStatus = errors ? 'error' : noErrors ? 'success' : 'unknown';
    const first = lines.findIndex((l) => MESSAGE_WORDS.some((w) => normalise(l).includes(w)));
    const index = /Index [îi]nc[ăa]rcare\s*:\s*(\d+)(?:\s*din\s*([\d.]+))?/i.exec(text);
    return {
      kind: 'receipt',
      title: `Recipisă declarație ${form}`,
      company: '',
      cif,
      date: index?.[2]?.replace(/\.$/, '') ?? '',
      warnings: [],
      status,
      statusText:
        status === 'error'
          ? 'Verificați mesajele de validare'
          : status === 'success'
            ? 'Fără erori de validare'
            : 'Rezultat de verificat în document',
      fields: [
        { label: 'Declarație', value: form },
        { label: 'Perioada de raportare', value: period ? `${period[1]}/${period[2]}` : '' },
        { label: 'Index încărcare', value: index?.[1] ?? '' },
        { label: 'Număr de înregistrare', value: capture(text, /[îi]nregistrare\s*:?\s*([^\s:]+)/i) },
      ],
      messages: first < 0 ? [] : lines.slice(first),
    };
  },
};
