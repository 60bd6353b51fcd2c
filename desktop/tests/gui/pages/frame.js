// What the inner frame got when it gave a command.
window.addEventListener('message', (e) => { window.innerAnswer = e.data; });
