import { render } from 'preact';
import { App, reportFirstFrame } from './App';
import { installTooltips } from './components/tooltips';
import { installPageHeld } from './core/hold';
import './style.css';

const root = document.getElementById('app');
if (root) {
  root.textContent = ''; // the start skeleton
  render(<App />, root);
  installTooltips();
  installPageHeld(window as unknown as Record<string, unknown>);
  reportFirstFrame();
}
