// The node peer of bench_ws: the same fan-out from the node `ws` server, with its perMessageDeflate on
// (argument 1) or off (0). It answers every client message with a status message, as vyxweb answers
// auth and subscribe. Lines on stdin: "SEND <text>" sends the text to every client and answers
// "SENT <n>"; "CLIENTS" answers "CLIENTS <n>". The first line out is "PORT <port>".
'use strict';
const { WebSocketServer } = require('ws');
const readline = require('readline');

const deflate = process.argv[2] !== '0';
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, backlog: 4096, perMessageDeflate: deflate });
wss.on('listening', () => process.stdout.write(`PORT ${wss.address().port}\n`));
wss.on('connection', (ws) => {
    ws.on('message', () => ws.send('{"type":"status","message":"ok"}'));
    ws.on('error', () => {});
});

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
    if (line.startsWith('SEND ')) {
        const text = line.slice(5);
        let n = 0;
        for (const c of wss.clients) {
            c.send(text);
            ++n;
        }
        process.stdout.write(`SENT ${n}\n`);
    } else if (line === 'CLIENTS') {
        process.stdout.write(`CLIENTS ${wss.clients.size}\n`);
    }
});
rl.on('close', () => process.exit(0));
