// A small, strict XML reader for the data files attached to Treasury
// statements. It knows no DTD: a document type declaration or an entity
// other than the five predefined ones and character references is an error,
// so no attachment can make it expand or fetch anything.

export interface XmlElement {
  name: string;
  local: string;
  attributes: Map<string, string>;
  children: (XmlElement | string)[];
}

export class XmlError extends Error {}

const NAME = /[A-Za-z_:\u00c0-\uffff][\w.\-:\u00b7\u00c0-\uffff]*/y;
const SPACE = /[ \t\r\n]*/y;
const PREDEFINED: Record<string, string> = { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" };

function decodeEntities(raw: string): string {
  if (!raw.includes('&')) return raw;
  return raw.replace(/&([^;&\s]*);?/g, (whole, ref: string) => {
    if (!whole.endsWith(';')) throw new XmlError('bare ampersand');
    if (ref in PREDEFINED) return PREDEFINED[ref];
    const m = /^#(?:x([0-9a-fA-F]{1,6})|([0-9]{1,7}))$/.exec(ref);
    if (!m) throw new XmlError(`unknown entity ${ref}`);
    const code = m[1] !== undefined ? parseInt(m[1], 16) : Number(m[2]);
    if (code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) throw new XmlError('bad character reference');
    return String.fromCodePoint(code);
  });
}

export function parseXml(text: string): XmlElement {
  let pos = 0;
  const at = (re: RegExp): string | null => {
    re.lastIndex = pos;
    const m = re.exec(text);
    if (!m || m.index !== pos) return null;
    pos += m[0].length;
    return m[0];
  };
  const skipSpace = () => void at(SPACE);
  const expect = (s: string) => {
    if (!text.startsWith(s, pos)) throw new XmlError(`expected ${s} at ${pos}`);
    pos += s.length;
  };
  const skipUntil = (end: string) => {
    const i = text.indexOf(end, pos);
    if (i < 0) throw new XmlError(`unterminated, expected ${end}`);
    const body = text.slice(pos, i);
    pos = i + end.length;
    return body;
  };
  // Comments and processing instructions, allowed around and inside elements.
  const misc = (): boolean => {
    if (text.startsWith('<!--', pos)) {
      pos += 4;
      if (skipUntil('-->').includes('--')) throw new XmlError('"--" in comment');
      return true;
    }
    if (text.startsWith('<?', pos)) {
      pos += 2;
      skipUntil('?>');
      return true;
    }
    return false;
  };
  const openTag = (): { element: XmlElement; empty: boolean } => {
    expect('<');
    const name = at(NAME);
    if (!name) throw new XmlError(`element name expected at ${pos}`);
    const attributes = new Map<string, string>();
    for (;;) {
      const hadSpace = (at(SPACE) ?? '') !== '';
      if (text.startsWith('/>', pos)) {
        pos += 2;
        return { element: newElement(name, attributes), empty: true };
      }
      if (text.startsWith('>', pos)) {
        pos += 1;
        return { element: newElement(name, attributes), empty: false };
      }
      if (!hadSpace) throw new XmlError(`space expected at ${pos}`);
      const attr = at(NAME);
      if (!attr) throw new XmlError(`attribute name expected at ${pos}`);
      skipSpace();
      expect('=');
      skipSpace();
      const quote = text[pos];
      if (quote !== '"' && quote !== "'") throw new XmlError('quoted value expected');
      pos++;
      const raw = skipUntil(quote);
      if (raw.includes('<')) throw new XmlError('"<" in attribute value');
      if (attributes.has(attr)) throw new XmlError(`attribute ${attr} repeated`);
      attributes.set(attr, decodeEntities(raw).replace(/[\t\r\n]/g, ' '));
    }
  };

  if (text.charCodeAt(0) === 0xfeff) pos = 1;
  for (;;) {
    skipSpace();
    if (!misc()) break;
  }
  if (text.startsWith('<!', pos)) throw new XmlError('declarations are not accepted');
  const first = openTag();
  const root = first.element;
  const stack: XmlElement[] = first.empty ? [] : [root];
  while (stack.length > 0) {
    const top = stack[stack.length - 1];
    const lt = text.indexOf('<', pos);
    if (lt < 0) throw new XmlError(`unclosed element ${top.name}`);
    if (lt > pos) {
      const raw = text.slice(pos, lt);
      if (raw.includes(']]>')) throw new XmlError('"]]>" in text');
      top.children.push(decodeEntities(raw));
      pos = lt;
    }
    if (text.startsWith('</', pos)) {
      pos += 2;
      const name = at(NAME);
      if (name !== top.name) throw new XmlError(`mismatched end tag ${name} for ${top.name}`);
      skipSpace();
      expect('>');
      stack.pop();
    } else if (text.startsWith('<![CDATA[', pos)) {
      pos += 9;
      top.children.push(skipUntil(']]>'));
    } else if (!misc()) {
      if (text.startsWith('<!', pos)) throw new XmlError('declarations are not accepted');
      if (stack.length > 4096) throw new XmlError('nested too deeply');
      const { element, empty } = openTag();
      top.children.push(element);
      if (!empty) stack.push(element);
    }
  }
  for (;;) {
    skipSpace();
    if (!misc()) break;
  }
  if (pos !== text.length) throw new XmlError('content after the root element');
  return root;
}

function newElement(name: string, attributes: Map<string, string>): XmlElement {
  const colon = name.indexOf(':');
  return { name, local: colon >= 0 ? name.slice(colon + 1) : name, attributes, children: [] };
}

function escape(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

/** One text form per document, so that equal documents compare equal. */
export function serialise(root: XmlElement): string {
  const out: string[] = [];
  const walk = (e: XmlElement) => {
    out.push('<', e.name);
    for (const [k, v] of e.attributes) out.push(' ', k, '="', escape(v), '"');
    out.push('>');
    for (const c of e.children) {
      if (typeof c === 'string') out.push(escape(c));
      else walk(c);
    }
    out.push('</', e.name, '>');
  };
  walk(root);
  return out.join('');
}

export function childElements(e: XmlElement, local: string): XmlElement[] {
  return e.children.filter((c): c is XmlElement => typeof c !== 'string' && c.local === local);
}

export function textOf(e: XmlElement | undefined): string {
  if (!e) return '';
  return e.children.map((c) => (typeof c === 'string' ? c : textOf(c))).join('');
}
