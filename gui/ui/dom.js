// Building blocks for drawing: every text goes in through textContent.

export function byId(id) {
  return document.getElementById(id);
}

export function cell(text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

export function rowButton(label, className, onClick) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.textContent = label;
  button.addEventListener('click', onClick);
  return button;
}

export function span(text, className) {
  const element = document.createElement('span');
  element.textContent = text;
  if (className) element.className = className;
  return element;
}

export function show(element, display) {
  const wanted = display || '';
  if (element.style.display !== wanted) element.style.display = wanted;
}

export function hide(element) {
  if (element.style.display !== 'none') element.style.display = 'none';
}

export function isShown(element) {
  return element.style.display !== 'none';
}

export function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

export function setClass(element, className) {
  if (element.className !== className) element.className = className;
}
