// The node peer of bench/http/page_vs_node.sh: the logged-in start page with its one SQL tag, the
// same statement through a pooled mariadb connection over TLS for every request, the rows put between
// the page's parts as vyxweb puts them (escaped, one "\r\n" after each). Arguments: port, processes
// (1: one process; more: a cluster of that many), the file of the page part before the rows, the one
// after them. The database from VYX_TEST_DB_HOST, _PORT, _USER, _PASSWORD, _CA and VYX_BENCH_DB.
'use strict';
const cluster = require('node:cluster');
const fs = require('node:fs');
const http = require('node:http');

const [port, processes, headFile, tailFile] = process.argv.slice(2);
const count = Number(processes) || 1;

if (count > 1 && cluster.isPrimary) {
    for (let i = 0; i < count; ++i) cluster.fork();
    cluster.on('exit', () => process.exit(1));
} else {
    const mariadb = require('mariadb');
    const env = process.env;
    const pool = mariadb.createPool({
        host: env.VYX_TEST_DB_HOST,
        port: Number(env.VYX_TEST_DB_PORT),
        user: env.VYX_TEST_DB_USER,
        password: env.VYX_TEST_DB_PASSWORD,
        database: env.VYX_BENCH_DB,
        ssl: { ca: fs.readFileSync(env.VYX_TEST_DB_CA), rejectUnauthorized: true },
        connectionLimit: 8,
    });
    const head = fs.readFileSync(headFile);
    const tail = fs.readFileSync(tailFile);
    const escapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' };
    const escape = (v) => String(v ?? '').replace(/[&<>"']/g, (c) => escapes[c]);
    const headers = {
        'Content-Type': 'text/html; charset=utf-8',
        'Cache-Control': 'no-store',
        'X-Content-Type-Options': 'nosniff',
    };
    http.createServer(async (req, res) => {
        try {
            const rows = await pool.execute('SELECT FUNKTION FROM lf_funktionen ORDER BY FUNKTION');
            let middle = '';
            for (const r of rows) middle += '<li>' + escape(r.FUNKTION) + '</li>\r\n';
            const body = Buffer.concat([head, Buffer.from(middle), tail]);
            res.writeHead(200, { ...headers, 'Content-Length': body.length });
            res.end(body);
        } catch (e) {
            res.writeHead(500);
            res.end(String(e));
        }
    }).listen(Number(port), '127.0.0.1');
}
