// Tooltips drawn by the page. The web view's own tooltip for a `title` stays on screen while the
// pointer rests, also over a dialog the hovered button has just opened, so while the pointer is on
// an element the titles of it and its ancestors are held in `data-tip` (the web view then shows
// none) and put back when the pointer leaves. The page's tooltip shows only while the element is
// the topmost thing under the pointer, goes at the first press, key, scroll or change that covers
// the element, sits above the element (below when there is no room) and takes no pointer input.

const SHOW_DELAY_MS = 500;
const GAP = 6;
const MARGIN = 4;

interface Layer {
  hide: () => void;
  dispose: () => void;
}

let active: Layer | null = null;

// Hides a shown tooltip until the pointer moves to another element.
export function hideTooltip(): void {
  active?.hide();
}

export function installTooltips(doc: Document = document): () => void {
  const win = doc.defaultView!;
  const tip = doc.createElement('div');
  tip.className = 'tip';
  tip.setAttribute('role', 'tooltip');
  tip.hidden = true;
  doc.body.appendChild(tip);

  const held = new Map<Element, MutationObserver>();
  let inner: Element | null = null;
  let dismissed = false;
  let timer: number | undefined;
  let at = { x: -1, y: -1 };

  const hold = (el: Element) => {
    const take = () => {
      const text = el.getAttribute('title');
      if (text === null) return;
      el.removeAttribute('title');
      el.setAttribute('data-tip', text);
      if (el === inner && !tip.hidden) tip.textContent = text;
    };
    take();
    const mo = new MutationObserver(take);
    mo.observe(el, { attributes: true, attributeFilter: ['title'] });
    held.set(el, mo);
  };
  const release = (el: Element) => {
    held.get(el)?.disconnect();
    held.delete(el);
    const text = el.getAttribute('data-tip');
    el.removeAttribute('data-tip');
    if (text !== null && !el.hasAttribute('title')) el.setAttribute('title', text);
  };

  const onTop = (el: Element) => {
    if (!el.isConnected) return false;
    const hit = doc.elementFromPoint(at.x, at.y);
    return !!hit && (hit === el || el.contains(hit));
  };
  const hide = () => {
    win.clearTimeout(timer);
    timer = undefined;
    tip.hidden = true;
  };
  const show = () => {
    timer = undefined;
    const text = inner?.getAttribute('data-tip');
    if (!inner || dismissed || !text || !onTop(inner)) return;
    tip.textContent = text;
    tip.hidden = false;
    const r = inner.getBoundingClientRect();
    const w = tip.offsetWidth;
    const h = tip.offsetHeight;
    const above = r.top - GAP - h;
    const top = above >= MARGIN ? above : Math.min(r.bottom + GAP, win.innerHeight - h - MARGIN);
    const left = Math.max(MARGIN, Math.min(r.left + r.width / 2 - w / 2, win.innerWidth - w - MARGIN));
    tip.style.top = `${Math.round(top)}px`;
    tip.style.left = `${Math.round(left)}px`;
  };

  const point = (target: EventTarget | null) => {
    const chain: Element[] = [];
    for (let el = target instanceof Element ? target : null; el; el = el.parentElement)
      if (el !== tip && (el.hasAttribute('title') || el.hasAttribute('data-tip'))) chain.push(el);
    for (const el of [...held.keys()]) if (!chain.includes(el)) release(el);
    for (const el of chain) if (!held.has(el)) hold(el);
    const next = chain[0] ?? null;
    if (next === inner) return;
    inner = next;
    dismissed = false;
    hide();
    if (inner) timer = win.setTimeout(show, SHOW_DELAY_MS);
  };
  const leaveAll = () => {
    hide();
    inner = null;
    for (const el of [...held.keys()]) release(el);
  };
  const dismiss = () => {
    dismissed = true;
    hide();
  };

  const onOver = (e: PointerEvent) => {
    at = { x: e.clientX, y: e.clientY };
    point(e.target);
  };
  const onMove = (e: PointerEvent) => {
    at = { x: e.clientX, y: e.clientY };
  };
  const onOut = (e: PointerEvent) => {
    if (!e.relatedTarget) leaveAll();
  };
  // Whatever the page draws over the element (a dialog, a banner, a drop zone) takes its tooltip.
  const changes = new MutationObserver(() => {
    if (inner && (!tip.hidden || timer !== undefined) && !onTop(inner)) dismiss();
  });
  changes.observe(doc.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['class', 'style', 'hidden'] });

  const opts = { capture: true, passive: true } as const;
  doc.addEventListener('pointerover', onOver, opts);
  doc.addEventListener('pointermove', onMove, opts);
  doc.addEventListener('pointerout', onOut, opts);
  for (const name of ['pointerdown', 'keydown', 'wheel', 'scroll', 'dragstart']) doc.addEventListener(name, dismiss, opts);
  win.addEventListener('blur', leaveAll);

  const layer: Layer = {
    hide: dismiss,
    dispose: () => {
      leaveAll();
      changes.disconnect();
      doc.removeEventListener('pointerover', onOver, opts);
      doc.removeEventListener('pointermove', onMove, opts);
      doc.removeEventListener('pointerout', onOut, opts);
      for (const name of ['pointerdown', 'keydown', 'wheel', 'scroll', 'dragstart']) doc.removeEventListener(name, dismiss, opts);
      win.removeEventListener('blur', leaveAll);
      tip.remove();
      if (active === layer) active = null;
    },
  };
  active = layer;
  return layer.dispose;
}
