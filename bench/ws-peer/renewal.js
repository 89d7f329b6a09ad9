// The browsers of bench_ws's token renewal: the page script public/js/global/vyxlive.js run once per
// simulated page against vyxweb, each page with its own timers, all opened at once. Time runs
// `scale` times faster for the pages' timers (a token of five minutes is renewed within seconds).
// Arguments: port, pages, token, scale, lifetimes to run. The last line out is "RESULT" and the times
// (in seconds of page time since the start) at which a page opened a connection, with the page's index.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const WebSocket = require('ws');

const [port, pages, token, scale, lifetimes] = process.argv.slice(2);
const code = fs.readFileSync(path.join(__dirname, '../../public/js/global/vyxlive.js'), 'utf8');
const factor = Number(scale) || 1;
const t0 = Date.now();
const opened = [];
let failed = 0;

function page(index) {
    const window = {};
    const location = { protocol: 'http:', host: '127.0.0.1:' + port };
    const fetch = async () => ({ ok: true, status: 200, text: async () => token });
    class PageSocket extends WebSocket {
        constructor(url) {
            super(url, { perMessageDeflate: true });
            opened.push([((Date.now() - t0) * factor) / 1000, index]);
            this.on('error', () => ++failed);
        }
    }
    const timers = {
        setTimeout: (f, ms) => setTimeout(f, (ms || 0) / factor),
        setInterval: (f, ms) => setInterval(f, (ms || 0) / factor),
    };
    const atob = (s) => Buffer.from(s, 'base64').toString('binary');
    const run = new Function('window', 'location', 'fetch', 'WebSocket', 'setTimeout', 'clearTimeout',
        'setInterval', 'atob', code + '\nreturn window.vyxLive;');
    const live = run(window, location, fetch, PageSocket, timers.setTimeout, clearTimeout, timers.setInterval, atob);
    live.start(['vyx-telegramme'], '');
}

for (let i = 0; i < Number(pages); ++i) page(i);
const lifetime = 5 * 60 * 1000;
setTimeout(() => {
    process.stdout.write('RESULT ' + JSON.stringify({ opened, failed }) + '\n');
    process.exit(0);
}, (Number(lifetimes) * lifetime) / factor);
