// Puts an element's children into a wanted order with as few DOM changes as it takes: children
// not wanted go, new ones come in at their place, and of those already there only the ones out
// of order move. Children that keep their relative order are the longest run of them already in
// order, so a row moved to the top is one move, not a shift of every row above it.

// The indices of `values` (ignoring negative ones) that form the longest strictly increasing run.
function longestIncreasing(values) {
  const tails = [];
  const previous = new Array(values.length).fill(-1);
  for (let i = 0; i < values.length; i += 1) {
    const value = values[i];
    if (value < 0) continue;
    let low = 0;
    let high = tails.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (values[tails[middle]] < value) low = middle + 1; else high = middle;
    }
    if (low > 0) previous[i] = tails[low - 1];
    tails[low] = i;
  }
  const kept = new Set();
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = previous[i]) kept.add(i);
  return kept;
}

export function arrangeChildren(parent, wanted) {
  const wantedSet = new Set(wanted);
  const placeOf = new Map();
  let place = 0;
  for (let child = parent.firstChild; child !== null;) {
    const next = child.nextSibling;
    if (wantedSet.has(child)) placeOf.set(child, place++); else child.remove();
    child = next;
  }
  const kept = longestIncreasing(wanted.map((node) => (placeOf.has(node) ? placeOf.get(node) : -1)));
  // From the end: every node not kept goes just before the one that follows it.
  let following = null;
  for (let i = wanted.length - 1; i >= 0; i -= 1) {
    const node = wanted[i];
    if (!kept.has(i)) parent.insertBefore(node, following);
    following = node;
  }
}
