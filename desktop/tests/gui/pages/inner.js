// A command from a frame that is not the window's main frame.
velmo.invoke('echo', { from: 'inner' }).then(
  (v) => parent.postMessage({ answered: v }, '*'),
  (e) => parent.postMessage({ refused: String(e) }, '*'));
