// Placeholder page script until the page itself lands.
window.tallyvox.listen('connection-status', (p) => {
  document.getElementById('status-text').textContent = p.status;
});
