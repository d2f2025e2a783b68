// localbase runs the TypeScript edge functions with this program: it loads every
// <functions dir>/<name>/index.ts, keeps the handler each gives to Deno.serve, and serves them all on
// one loopback port as /<name>. It prints "listening <port>" once ready; localbase forwards requests
// for /functions/v1/<name> there. With --push-only it loads no function and serves /deliver alone:
// the built-in functions hand it the Web Push notices of a job, through the functions' own code.

const dir = Deno.args[0];
const pushOnly = Deno.args[1] === '--push-only';
if (!dir) {
    console.error('usage: functions_runner.ts <functions dir> [--push-only]');
    Deno.exit(2);
}

// Work a function hands over to finish after its reply, as a hosted project's runtime offers it: here
// the process keeps running, so the work only needs its failure caught.
// deno-lint-ignore no-explicit-any
const globals = globalThis as any;
globals.EdgeRuntime ??= {
    waitUntil(work: Promise<unknown>) {
        work.catch((e) => console.error(`work after a reply failed: ${e instanceof Error ? e.message : e}`));
    },
};

// Only localbase, which chose this secret, may call: the port is open to every local process, and the
// functions trust the caller address that localbase passes on. The functions never see the secret.
const secret = Deno.env.get('LOCALBASE_RUNNER_SECRET') ?? '';
Deno.env.delete('LOCALBASE_RUNNER_SECRET');
if (secret.length < 16) {
    console.error('functions_runner.ts: LOCALBASE_RUNNER_SECRET is not set');
    Deno.exit(2);
}
const secretHeader = 'x-localbase-runner-secret';

function sameText(a: string, b: string): boolean {
    if (a.length !== b.length) return false;
    let differ = 0;
    for (let i = 0; i < a.length; ++i) differ |= a.charCodeAt(i) ^ b.charCodeAt(i);
    return differ === 0;
}

type Handler = (request: Request, info: unknown) => Response | Promise<Response>;
const handlers = new Map<string, Handler>();
let loading = '';

// Deno.serve(handler), Deno.serve(options, handler) and Deno.serve({ handler, ... }) as a function
// calls it; the server it returns is never started.
const serve = Deno.serve;
// deno-lint-ignore no-explicit-any
(Deno as any).serve = (...args: any[]) => {
    const handler = args.find((a) => typeof a === 'function') ?? args[0]?.handler;
    if (typeof handler !== 'function') throw new TypeError('Deno.serve needs a handler');
    handlers.set(loading, handler);
    return {
        finished: new Promise(() => {}),
        addr: { transport: 'tcp', hostname: '127.0.0.1', port: 0 },
        shutdown: () => Promise.resolve(),
        ref() {},
        unref() {},
    };
};

const names: string[] = [];
for (const entry of pushOnly ? [] : Deno.readDirSync(dir)) {
    if (entry.isDirectory && !entry.name.startsWith('_') && !entry.name.startsWith('.')) names.push(entry.name);
}
for (const name of names.sort()) {
    const file = `${dir}/${name}/index.ts`;
    try {
        Deno.statSync(file);
    } catch {
        continue;
    }
    loading = name;
    await import(new URL(`file://${file}`).href);
}
// deno-lint-ignore no-explicit-any
(Deno as any).serve = serve;

if (pushOnly) {
    const { deliverNotice } = await import(new URL(`file://${dir}/_shared/web_push.ts`).href);
    handlers.set('deliver', async (request: Request) => {
        const body = await request.json().catch(() => null);
        if (typeof body?.userId !== 'string' || typeof body?.jobId !== 'string') return reply(400, { error: 'userId and jobId' });
        globals.EdgeRuntime.waitUntil(deliverNotice(body.userId, body.jobId));
        return reply(202, { ok: true });
    });
}

function reply(status: number, body: unknown) {
    return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

Deno.serve(
    {
        hostname: '127.0.0.1',
        port: 0,
        onListen: ({ port }) => console.log(`listening ${port}`),
    },
    async (request, info) => {
        if (!sameText(request.headers.get(secretHeader) ?? '', secret)) {
            return reply(403, { error: 'Only localbase calls the functions here.' });
        }
        const headers = new Headers(request.headers);
        headers.delete(secretHeader);
        request = new Request(request, { headers });
        const name = decodeURIComponent(new URL(request.url).pathname.split('/')[1] ?? '');
        const handler = handlers.get(name);
        if (!handler) return reply(404, { code: 'NOT_FOUND', message: 'Requested function was not found' });
        try {
            return await handler(request, info);
        } catch (e) {
            console.error(`function ${name} failed: ${e instanceof Error ? e.message : e}`);
            return reply(500, { error: 'Something went wrong on the server. Try again shortly.' });
        }
    },
);
