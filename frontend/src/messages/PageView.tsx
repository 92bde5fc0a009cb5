// One page at a time: a canvas fitted to the pane's width and pdf.js's own
// text layer over it.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Spinner } from '../components/Spinner';
import { Button, TextInput } from '../components/ui';
import { loadPdfJs, type PdfDocument } from './pdf';
import './pdfTextLayer.css';

export function clampPage(page: number, count: number): number {
  if (!Number.isFinite(page)) return 1;
  return Math.min(Math.max(1, Math.trunc(page)), Math.max(1, count));
}

export function PageView({ doc, page, onPage }: { doc: PdfDocument; page: number; onPage: (p: number) => void }) {
  const count = doc.numPages;
  const current = clampPage(page, count);
  const box = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const text = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  // The last draw that ended, for which page and width: any other page or
  // width is still being drawn.
  const [drawn, setDrawn] = useState<{ doc: PdfDocument; page: number; width: number; failed: boolean } | null>(null);
  const settled = drawn && drawn.doc === doc && drawn.page === current && drawn.width === width ? drawn : null;
  const drawing = !settled;
  const failed = settled?.failed ?? false;
  // The page number being typed, over the page it was typed on: moving to
  // another page shows that page's number again.
  const [typedOver, setTypedOver] = useState<{ page: number; text: string } | null>(null);
  const typed = typedOver?.page === current ? typedOver.text : String(current);
  const setTyped = (text: string) => setTypedOver({ page: current, text });
  const chain = useRef<Promise<void>>(Promise.resolve());

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const ro = new ResizeObserver(([entry]) => setWidth(Math.floor(entry.contentRect.width)));
    ro.observe(el);
    setWidth(Math.floor(el.clientWidth));
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    if (width <= 32) return;
    let cancelled = false;
    let task: { cancel: () => void; promise: Promise<void> } | null = null;
    let textLayer: { cancel: () => void } | null = null;
    const settle = (failed: boolean) => setDrawn({ doc, page: current, width, failed });
    // Draws run one after another: the next waits for the cancelled one.
    const run = chain.current.then(async () => {
      if (cancelled) return;
      const pdfjs = await loadPdfJs();
      const p = await doc.getPage(current);
      if (cancelled) return;
      const base = p.getViewport({ scale: 1 });
      const scale = (width - 32) / base.width;
      const viewport = p.getViewport({ scale });
      const dpr = Math.min(window.devicePixelRatio || 1, 2);
      const c = canvas.current;
      if (!c) return;
      c.width = Math.floor(viewport.width * dpr);
      c.height = Math.floor(viewport.height * dpr);
      c.style.width = `${Math.floor(viewport.width)}px`;
      c.style.height = `${Math.floor(viewport.height)}px`;
      task = p.render({ canvas: c, viewport, transform: dpr !== 1 ? [dpr, 0, 0, dpr, 0, 0] : undefined });
      await task.promise;
      if (cancelled) return;
      const t = text.current;
      if (!t || !t.parentElement) return;
      t.replaceChildren();
      t.parentElement!.style.setProperty('--scale-factor', String(scale));
      t.parentElement!.style.setProperty('--total-scale-factor', String(scale));
      const layer = new pdfjs.TextLayer({ textContentSource: p.streamTextContent(), container: t, viewport });
      textLayer = layer;
      await layer.render();
    });
    chain.current = run.catch(() => {});
    run.then(
      () => !cancelled && settle(false),
      (e: unknown) => {
        if (cancelled || (e as { name?: string })?.name === 'RenderingCancelledException') return;
        console.error('page draw failed', e);
        settle(true);
      },
    );
    return () => {
      cancelled = true;
      task?.cancel();
      textLayer?.cancel();
    };
  }, [doc, current, width]);

  const commitTyped = () => {
    const n = Number(typed);
    if (Number.isInteger(n) && n >= 1 && n <= count) onPage(n);
    else setTyped(String(current));
  };

  return (
    <div className="flex flex-col items-center gap-3">
      {count > 1 && (
        <nav aria-label="Pagini" className="flex items-center gap-2 text-sm">
          <Button size="sm" disabled={current <= 1} onClick={() => onPage(current - 1)}>
            Anterior
          </Button>
          <span>Pagina</span>
          <TextInput
            aria-label="Pagina PDF"
            inputMode="numeric"
            className="h-7 w-14! text-center"
            value={typed}
            onChange={(e) => setTyped(e.target.value.replace(/[^0-9]/g, ''))}
            onBlur={commitTyped}
            onKeyDown={(e) => e.key === 'Enter' && commitTyped()}
          />
          <span>din {count}</span>
          <Button size="sm" disabled={current >= count} onClick={() => onPage(current + 1)}>
            Următor
          </Button>
        </nav>
      )}
      <div ref={box} className="relative w-full">
        {failed ? (
          <p className="py-10 text-center text-sm text-danger-text">Pagina nu poate fi afișată. Încercați „Deschide fișier”.</p>
        ) : (
          <div className="relative mx-auto w-fit bg-white shadow-md" style={{ ['--scale-round-x' as string]: '1px', ['--scale-round-y' as string]: '1px' }}>
            <canvas ref={canvas} data-pdf-page={current} aria-label={`Pagina ${current} din ${count}`} role="img" />
            <div ref={text} className="textLayer" />
            {drawing && (
              <div className="absolute inset-0 flex items-start justify-center pt-10">
                <Spinner size={20} />
              </div>
            )}
          </div>
        )}
      </div>
    </div>
  );
}
