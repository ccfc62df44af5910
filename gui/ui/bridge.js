// The page's way to the program: named commands with JSON arguments, named events.

export function invoke(name, args) {
  return window.tallyvox.invoke(name, args || {});
}

// A handler that throws must not take the other listeners or later events with it.
export function listen(event, handler) {
  const guarded = (payload) => {
    try {
      handler(payload);
    } catch (err) {
      console.error(`Failed to handle ${event}:`, err);
    }
  };
  return Promise.resolve(window.tallyvox.listen(event, guarded))
    .catch((err) => console.error(`Failed to listen to ${event}:`, err));
}

export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}
