// Writes small, plain PDFs for tests that need documents no fixture should
// hold: thousands of pages, huge text layers, hostile attachments.

export interface TestPage {
  /** Lines of text, drawn top-down in Helvetica. */
  lines: string[];
  /** pdf.js keeps only text inside the page, so a huge text layer needs tiny type. */
  fontSize?: number;
}

export interface TestPdf {
  pages: TestPage[];
  /** Repeat the last page this many times in total (shares its content). */
  repeatLastPage?: number;
  attachments?: { name: string; data: Uint8Array }[];
}

const encoder = new TextEncoder();

function escapeText(s: string): string {
  return s.replace(/[\\()]/g, (c) => `\\${c}`);
}

function content(page: TestPage): string {
  const size = page.fontSize ?? 10;
  const ops = ['BT', `/F1 ${size} Tf`, `${size * 1.2} TL`, '20 800 Td'];
  for (const line of page.lines) ops.push(`(${escapeText(line)}) Tj T*`);
  ops.push('ET');
  return ops.join('\n');
}

export function buildPdf(doc: TestPdf): Uint8Array {
  const chunks: Uint8Array[] = [];
  const offsets: number[] = [];
  let length = 0;
  const push = (data: string | Uint8Array) => {
    const bytes = typeof data === 'string' ? encoder.encode(data) : data;
    chunks.push(bytes);
    length += bytes.byteLength;
  };
  const object = (n: number, body: string | (string | Uint8Array)[]) => {
    offsets[n] = length;
    push(`${n} 0 obj\n`);
    for (const part of Array.isArray(body) ? body : [body]) push(part);
    push('\nendobj\n');
  };
  const stream = (dict: string, data: Uint8Array) => [`<< ${dict} /Length ${data.byteLength} >>\nstream\n`, data, '\nendstream'];

  push('%PDF-1.7\n%\u00e2\u00e3\n');
  const pageCount = doc.pages.length - 1 + (doc.repeatLastPage ?? 1);
  const attachments = doc.attachments ?? [];
  // 1 catalog, 2 page tree, 3 font, then per distinct page a content stream,
  // then the page objects, then two objects per attachment.
  const contentBase = 4;
  const pageBase = contentBase + doc.pages.length;
  const attachBase = pageBase + pageCount;
  let names = '';
  if (attachments.length > 0) {
    const entries = attachments.map((a, i) => `(${escapeText(a.name)}) ${attachBase + 2 * i + 1} 0 R`).join(' ');
    names = ` /Names << /EmbeddedFiles << /Names [${entries}] >> >>`;
  }
  object(1, `<< /Type /Catalog /Pages 2 0 R${names} >>`);
  const kids = Array.from({ length: pageCount }, (_, i) => `${pageBase + i} 0 R`).join(' ');
  object(2, `<< /Type /Pages /Count ${pageCount} /Kids [${kids}] >>`);
  object(3, '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>');
  doc.pages.forEach((p, i) => object(contentBase + i, stream('', encoder.encode(content(p)))));
  for (let i = 0; i < pageCount; i++) {
    const contentRef = contentBase + Math.min(i, doc.pages.length - 1);
    object(
      pageBase + i,
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents ${contentRef} 0 R >>`,
    );
  }
  attachments.forEach((a, i) => {
    const file = attachBase + 2 * i;
    object(file, stream('/Type /EmbeddedFile', a.data));
    object(file + 1, `<< /Type /Filespec /F (${escapeText(a.name)}) /UF (${escapeText(a.name)}) /EF << /F ${file} 0 R >> >>`);
  });
  const xref = length;
  const count = attachBase + 2 * attachments.length;
  push(`xref\n0 ${count}\n0000000000 65535 f \n`);
  for (let n = 1; n < count; n++) push(`${String(offsets[n]).padStart(10, '0')} 00000 n \n`);
  push(`trailer\n<< /Size ${count} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`);
  const out = new Uint8Array(length);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.byteLength;
  }
  return out;
}

/** A small deterministic random source (mulberry32), so that failures repeat. */
export function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
