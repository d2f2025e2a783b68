#!/usr/bin/env node
// A browser's push service for tests, on the loopback address only.
//
//   node push-service.mjs DIR [--ca-only]
//
// Makes a certificate for 127.0.0.1 at start, signed by an authority kept in DIR (DIR/cert.pem: tell
// the sender's runtime to trust it, e.g. DENO_CERT or NODE_EXTRA_CA_CERTS; --ca-only makes that alone
// and ends) and prints one JSON line:
//   {"origin": "https://127.0.0.1:P", "control": "http://127.0.0.1:Q", "cert": "DIR/cert.pem"}
//
// The push side (HTTPS, `origin`) takes POST /push/<id> as a push service does: it checks the VAPID
// token (ES256 with the key in the header, audience = origin, expiry in the future and within 24
// hours, a mailto: or https: subject) and the headers (TTL, Content-Encoding aes128gcm, Urgency when
// given), decrypts the message with the subscription's own keys, records it, and answers as the
// subscription is told to: 201, 410 (gone), or never.
//
// The control side (plain HTTP, `control`), for the test:
//   POST /subscriptions {"answer": 201|410|"never"} -> {"endpoint", "keys": {"p256dh", "auth"}}
//   POST /answer {"endpoint", "answer"}            -> sets how that subscription is answered
//   GET  /messages                                  -> every push received, oldest first
//   POST /release                                   -> answers 201 to every push held so far
// A push that fails a check is recorded too, with `problem` saying why, and answered 400 or 403.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

const dir = process.argv[2];
if (!dir) {
    console.error('usage: push-service.mjs DIR');
    process.exit(2);
}
fs.mkdirSync(dir, { recursive: true });
// A certificate authority of this run alone, and the server's certificate it signs (rustls refuses a
// CA's own certificate as a server's).
const certFile = path.join(dir, 'cert.pem');
const caKey = path.join(dir, 'ca-key.pem');
const keyFile = path.join(dir, 'key.pem');
const request = path.join(dir, 'server.csr');
const extensions = path.join(dir, 'server.ext');
const serverCert = path.join(dir, 'server.pem');
const openssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
// The authority is kept in DIR: a test that makes it first (--ca-only) can have the sender trust it
// before the service itself starts.
if (!fs.existsSync(certFile) || !fs.existsSync(caKey)) {
    openssl(
        'req',
        '-x509',
        ...ec,
        '-days',
        '2',
        '-subj',
        '/CN=push-service test CA',
        '-keyout',
        caKey,
        '-out',
        certFile,
    );
}
if (process.argv[3] === '--ca-only') process.exit(0);
openssl('req', '-new', ...ec, '-subj', '/CN=127.0.0.1', '-keyout', keyFile, '-out', request);
fs.writeFileSync(extensions, 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n');
openssl(
    'x509',
    '-req',
    '-in',
    request,
    '-CA',
    certFile,
    '-CAkey',
    caKey,
    '-CAcreateserial',
    '-days',
    '2',
    '-extfile',
    extensions,
    '-out',
    serverCert,
);

const b64u = (buffer) => Buffer.from(buffer).toString('base64url');
const fromB64u = (text) => Buffer.from(String(text), 'base64url');

const subscriptions = new Map(); // id -> { ecdh, publicKey, auth, answer }
const messages = [];
const held = [];
let origin = '';

function readBody(request, limit = 64 * 1024) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        let size = 0;
        request.on('data', (chunk) => {
            size += chunk.length;
            if (size > limit) {
                reject(new Error('too large'));
                request.destroy();
            } else chunks.push(chunk);
        });
        request.on('end', () => resolve(Buffer.concat(chunks)));
        request.on('error', reject);
    });
}

// The VAPID token's claims once its signature, audience, expiry and subject hold; throws the problem.
function checkVapid(authorization) {
    const match = /^vapid\s+t=([^,\s]+),\s*k=([A-Za-z0-9_-]+)$/i.exec(authorization ?? '');
    if (!match) throw new Error('no vapid authorization');
    const [head, body, signature] = match[1].split('.');
    const raw = fromB64u(match[2]);
    if (raw.length !== 65 || raw[0] !== 4) throw new Error('the vapid key is not a P-256 point');
    const key = crypto.createPublicKey({
        key: { kty: 'EC', crv: 'P-256', x: b64u(raw.subarray(1, 33)), y: b64u(raw.subarray(33)) },
        format: 'jwk',
    });
    const header = JSON.parse(fromB64u(head).toString());
    if (header.alg !== 'ES256') throw new Error(`the token is signed with ${header.alg}`);
    const ok = crypto.verify(
        'sha256',
        Buffer.from(`${head}.${body}`),
        { key, dsaEncoding: 'ieee-p1363' },
        fromB64u(signature),
    );
    if (!ok) throw new Error('the token signature does not verify');
    const claims = JSON.parse(fromB64u(body).toString());
    const now = Date.now() / 1000;
    if (claims.aud !== origin) throw new Error(`the audience is ${claims.aud}`);
    if (typeof claims.exp !== 'number' || claims.exp <= now || claims.exp > now + 24 * 3600) {
        throw new Error('the expiry is not within the next 24 hours');
    }
    if (typeof claims.sub !== 'string' || !/^(mailto:|https:)/.test(claims.sub)) throw new Error('no subject');
    return { ...claims, k: match[2] };
}

// Decrypts an aes128gcm message for `subscription` (one record, as Web Push sends).
function decrypt(subscription, body) {
    if (body.length < 21 + 65 + 17) throw new Error('the message is too short');
    const salt = body.subarray(0, 16);
    const idLength = body[20];
    if (idLength !== 65) throw new Error('the sender key is missing from the header');
    const senderKey = body.subarray(21, 21 + 65);
    const sealed = body.subarray(21 + 65);
    const shared = subscription.ecdh.computeSecret(senderKey);
    const keyInfo = Buffer.concat([Buffer.from('WebPush: info\0'), subscription.publicKey, senderKey]);
    const ikm = Buffer.from(crypto.hkdfSync('sha256', shared, subscription.auth, keyInfo, 32));
    const cek = Buffer.from(crypto.hkdfSync('sha256', ikm, salt, Buffer.from('Content-Encoding: aes128gcm\0'), 16));
    const nonce = Buffer.from(crypto.hkdfSync('sha256', ikm, salt, Buffer.from('Content-Encoding: nonce\0'), 12));
    const decipher = crypto.createDecipheriv('aes-128-gcm', cek, nonce);
    decipher.setAuthTag(sealed.subarray(sealed.length - 16));
    const padded = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
    let end = padded.length - 1;
    while (end >= 0 && padded[end] === 0) --end;
    if (end < 0 || padded[end] !== 2) throw new Error('the last record has no end mark');
    return padded.subarray(0, end).toString('utf8');
}

function answer(response, status, body = '') {
    response.writeHead(status, { 'Content-Type': 'application/json' });
    response.end(body);
}

const push = https.createServer(
    { key: fs.readFileSync(keyFile), cert: fs.readFileSync(serverCert) },
    async (request, response) => {
        const match = /^\/push\/([A-Za-z0-9_-]+)$/.exec(request.url ?? '');
        const subscription = match && subscriptions.get(match[1]);
        let body;
        try {
            body = await readBody(request);
        } catch {
            return answer(response, 413);
        }
        if (request.method !== 'POST' || !subscription) return answer(response, 404);
        const record = {
            endpoint: `${origin}/push/${match[1]}`,
            ttl: request.headers.ttl,
            urgency: request.headers.urgency ?? null,
            topic: request.headers.topic ?? null,
            at: new Date().toISOString(),
        };
        messages.push(record);
        try {
            record.vapid = checkVapid(request.headers.authorization);
        } catch (e) {
            record.problem = e.message;
            return answer(response, 403);
        }
        try {
            if (!/^\d+$/.test(record.ttl ?? '')) throw new Error('no TTL');
            if (request.headers['content-encoding'] !== 'aes128gcm') throw new Error('not aes128gcm');
            if (record.urgency && !['very-low', 'low', 'normal', 'high'].includes(record.urgency))
                throw new Error('bad urgency');
            record.payload = decrypt(subscription, body);
        } catch (e) {
            record.problem = e.message;
            return answer(response, 400);
        }
        if (subscription.answer === 'never') {
            // Held while its sender keeps waiting: a sender that gives up (or is answered by /release)
            // ends the hold, so a test can tell whether the push was still outstanding.
            record.held = true;
            response.on('close', () => (record.held = false));
            held.push(response);
            return;
        }
        answer(response, subscription.answer);
    },
);

const control = http.createServer(async (request, response) => {
    let input = {};
    try {
        const text = (await readBody(request)).toString();
        if (text.trim()) input = JSON.parse(text);
    } catch {
        return answer(response, 400);
    }
    if (request.method === 'POST' && request.url === '/subscriptions') {
        const id = b64u(crypto.randomBytes(12));
        const ecdh = crypto.createECDH('prime256v1');
        const publicKey = ecdh.generateKeys();
        const auth = crypto.randomBytes(16);
        subscriptions.set(id, { ecdh, publicKey, auth, answer: input.answer ?? 201 });
        return answer(
            response,
            200,
            JSON.stringify({ endpoint: `${origin}/push/${id}`, keys: { p256dh: b64u(publicKey), auth: b64u(auth) } }),
        );
    }
    if (request.method === 'POST' && request.url === '/answer') {
        const id = String(input.endpoint ?? '')
            .split('/')
            .pop();
        const subscription = subscriptions.get(id);
        if (!subscription) return answer(response, 404);
        subscription.answer = input.answer;
        return answer(response, 200, '{}');
    }
    if (request.method === 'GET' && request.url === '/messages') return answer(response, 200, JSON.stringify(messages));
    if (request.method === 'POST' && request.url === '/release') {
        for (const waiting of held.splice(0)) answer(waiting, 201);
        return answer(response, 200, '{}');
    }
    answer(response, 404);
});

push.listen(0, '127.0.0.1', () => {
    origin = `https://127.0.0.1:${push.address().port}`;
    control.listen(0, '127.0.0.1', () => {
        console.log(JSON.stringify({ origin, control: `http://127.0.0.1:${control.address().port}`, cert: certFile }));
    });
});
