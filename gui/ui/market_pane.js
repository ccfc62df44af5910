// The side pane that holds Level 2, the tape and the chart: shown while any of them is open.
import { byId, show, hide, isShown } from './dom.js';

const el = {
  pane: byId('market-pane'),
  level2: byId('level2-section'),
  tape: byId('tape-section'),
  chart: byId('chart-section'),
};

export function setMarketSectionOpen(section, open) {
  if (open) show(section, 'flex'); else hide(section);
  if (isShown(el.level2) || isShown(el.tape) || isShown(el.chart)) show(el.pane, 'flex'); else hide(el.pane);
}
