// The header (brand and device code) and the bottom dock.
import { useRef, useState } from 'preact/hooks';
import { useLang } from '../i18n';
import { Toast } from '../core/toast';
import { groupedCode } from '../home/slots';

export function Header(p: { deviceCode: string; onBrand: (() => void) | null }) {
  const { t } = useLang();
  const copy = () => {
    if (!p.deviceCode) return;
    navigator.clipboard?.writeText(p.deviceCode).then(
      () => Toast.success(t.header.deviceCodeCopied, 2000),
      () => undefined,
    );
  };
  const brand = (
    <>
      <img src="./danvelo-icon.svg" alt="" width={34} height={34} />
      <span class="brand-text">
        <span class="brand-name">Danvelo</span>
        <span class="tagline">{t.header.taglineLine1}</span>
        <span class="tagline">{t.header.taglineLine2}</span>
      </span>
    </>
  );
  return (
    <header class="header">
      {p.onBrand ? (
        <button type="button" class="brand" title={t.header.visitWebsite} onClick={p.onBrand} data-testid="brand">
          {brand}
        </button>
      ) : (
        <div class="brand" data-testid="brand">
          {brand}
        </div>
      )}
      <button type="button" class="code-card" title={t.header.deviceCodeTooltip} onClick={copy} data-testid="device-code-card">
        <span class="code-label">{t.header.deviceCodeLabel}</span>
        <span class="code-value" data-testid="device-code">
          {p.deviceCode ? groupedCode(p.deviceCode) : '---'}
        </span>
      </button>
    </header>
  );
}

export function Dock(p: { onSettings: () => void; onFeedback: () => void }) {
  const { t } = useLang();
  const [open, setOpen] = useState(false);
  const timer = useRef<number | null>(null);
  const enter = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    setOpen(true);
  };
  const leave = () => {
    timer.current = setTimeout(() => setOpen(false), 300) as unknown as number;
  };
  return (
    <div class={open ? 'dock open' : 'dock'} onMouseEnter={enter} onMouseLeave={leave} data-testid="dock">
      <button type="button" class="dock-trigger" aria-label={t.dock.triggerAria} title={t.dock.triggerTitle} onFocus={enter} />
      <nav aria-label={t.dock.navAria} class="dock-nav">
        <button type="button" class="btn" onClick={p.onSettings} data-testid="open-settings">
          ⚙ {t.settings.title}
        </button>
        <button type="button" class="btn" onClick={p.onFeedback} data-testid="open-feedback">
          ✉ {t.feedback.triggerBtn}
        </button>
      </nav>
    </div>
  );
}
