// The handle between the positions and orders tables: dragging shares the height between them.
import { byId } from './dom.js';

const MIN_SECTION_SHARE = 0.15;

const el = {
  mainArea: byId('main-area'),
  handle: byId('resize-handle'),
  positions: byId('positions-section'),
  orders: byId('orders-section'),
};

const drag = { active: false, lastY: 0, usable: 0, positionsShare: 0.5, ordersShare: 0.5 };

function onHandleMouseDown(event) {
  event.preventDefault();
  drag.usable = el.mainArea.clientHeight - el.handle.offsetHeight;
  if (drag.usable <= 0) return;
  drag.active = true;
  drag.lastY = event.clientY;
  drag.positionsShare = el.positions.offsetHeight / drag.usable;
  drag.ordersShare = el.orders.offsetHeight / drag.usable;
  el.handle.classList.add('dragging');
  document.body.style.cursor = 'ns-resize';
  document.body.style.userSelect = 'none';
}

function onDragMove(event) {
  if (!drag.active) return;
  const delta = (event.clientY - drag.lastY) / drag.usable;
  drag.lastY = event.clientY;
  drag.positionsShare += delta;
  drag.ordersShare -= delta;
  if (drag.positionsShare < MIN_SECTION_SHARE) {
    drag.positionsShare = MIN_SECTION_SHARE;
    drag.ordersShare = 1 - MIN_SECTION_SHARE;
  }
  if (drag.ordersShare < MIN_SECTION_SHARE) {
    drag.ordersShare = MIN_SECTION_SHARE;
    drag.positionsShare = 1 - MIN_SECTION_SHARE;
  }
  el.positions.style.flex = String(drag.positionsShare);
  el.orders.style.flex = String(drag.ordersShare);
}

function onDragEnd() {
  if (!drag.active) return;
  drag.active = false;
  el.handle.classList.remove('dragging');
  document.body.style.cursor = '';
  document.body.style.userSelect = '';
}

export function bindResizeHandle() {
  el.handle.addEventListener('mousedown', onHandleMouseDown);
  document.addEventListener('mousemove', onDragMove);
  document.addEventListener('mouseup', onDragEnd);
}
