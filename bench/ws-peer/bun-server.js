// The Bun peer of bench_ws: the same fan-out from Bun.serve with its perMessageDeflate on (argument
// 1) or off (0), every client subscribed to one topic and a change sent by one publish to it. It
// answers every client message with a status message, as vyxweb answers auth and subscribe. Lines on
// stdin: "SEND <text>" publishes the text and answers "SENT <n>"; "CLIENTS" answers "CLIENTS <n>".
// The first line out is "PORT <port>".
const deflate = process.argv[2] !== '0';
let clients = 0;
const server = Bun.serve({
    hostname: '127.0.0.1',
    port: 0,
    fetch(req, srv) {
        if (srv.upgrade(req)) return undefined;
        return new Response('WebSocket erwartet', { status: 400 });
    },
    websocket: {
        perMessageDeflate: deflate,
        maxPayloadLength: 16 * 1024 * 1024,
        open(ws) {
            ++clients;
            ws.subscribe('vyx-telegramme');
        },
        message(ws) {
            ws.send('{"type":"status","message":"ok"}');
        },
        close() {
            --clients;
        },
    },
});
process.stdout.write(`PORT ${server.port}\n`);

let pending = '';
const decoder = new TextDecoder();
for await (const chunk of Bun.stdin.stream()) {
    pending += decoder.decode(chunk, { stream: true });
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        if (line.startsWith('SEND ')) {
            server.publish('vyx-telegramme', line.slice(5));
            process.stdout.write(`SENT ${clients}\n`);
        } else if (line === 'CLIENTS') {
            process.stdout.write(`CLIENTS ${clients}\n`);
        }
    }
}
process.exit(0);
