// A small page for the window's end-to-end check: it reports what it can see
// of its own security settings, then polls the agent's status every second
// and shows the answer.
const shell = (cmd, args = {}) =>
  fetch('/shell', { method: 'POST', body: JSON.stringify({ cmd, args }) }).then((r) => r.json());

const checks = [
  `frozen=${Object.isFrozen(Object.prototype)}`,
  `inline=${window.inlineScriptRan === true}`,
  `visibility=${document.visibilityState}`,
].join(' ');
// The page's script reaches the command path and nothing else of its origin.
fetch('/index.html')
  .then(
    () => 'allowed',
    () => 'refused',
  )
  .then((other) => shell('agent', { request: { cmd: 'pairing_join', qr: `${checks} other=${other}`, label: 'page checks' } }));

let polls = 0;
async function poll() {
  const answer = await shell('agent', { request: { cmd: 'status' } });
  document.getElementById('answer').textContent = JSON.stringify(answer);
  polls += 1;
  if (polls === 3) {
    const shown = document.getElementById('answer').textContent;
    shell('agent', { request: { cmd: 'start_focus', goal_id: `shown=${shown}` } });
  }
  if (polls === 2) {
    // Both are refused: the page stays, keeps polling and is not loaded again.
    window.open('tarnwick://app/index.html');
    location.reload();
    location.href = 'http://127.0.0.1:9/';
  }
}
poll();
setInterval(poll, 1000);
