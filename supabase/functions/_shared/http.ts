// Requests and replies: every function answers JSON, and a refusal is {"error": <sentence>}.

// A refusal with the status and sentence the caller gets, and a `code` where the caller must tell
// this refusal apart from another of the same status.
export class Refusal extends Error {
    constructor(readonly status: number, message: string, readonly code?: string) {
        super(message);
    }
}

export function reply(status: number, body: unknown): Response {
    return new Response(JSON.stringify(body), {
        status,
        headers: { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' },
    });
}

const corsHeaders = {
    'Access-Control-Allow-Origin': '*',
    'Access-Control-Allow-Headers': 'authorization, x-client-info, apikey, content-type',
    'Access-Control-Allow-Methods': 'POST, DELETE, OPTIONS',
};

// The largest request body a function reads.
const maxBody = 1024 * 1024;
// The deepest nesting of a request body.
const maxDepth = 32;

function depthOf(value: unknown, depth = 0): number {
    if (depth > maxDepth || value === null || typeof value !== 'object') return depth;
    let deepest = depth + 1;
    for (const item of Object.values(value as Record<string, unknown>)) {
        deepest = Math.max(deepest, depthOf(item, depth + 1));
        if (deepest > maxDepth) break;
    }
    return deepest;
}

// The request body as a JSON object; an empty body is an empty object.
export async function bodyOf(request: Request): Promise<Record<string, unknown>> {
    const declared = Number(request.headers.get('content-length') ?? '0');
    if (declared > maxBody) throw new Refusal(413, 'The request body is too large.');
    const text = await request.text();
    if (text.length > maxBody) throw new Refusal(413, 'The request body is too large.');
    if (text.trim() === '') return {};
    let body: unknown;
    try {
        body = JSON.parse(text);
    } catch {
        throw new Refusal(400, 'The request body must be a JSON object.');
    }
    if (depthOf(body) > maxDepth) throw new Refusal(400, 'The request body is nested too deeply.');
    if (body === null || typeof body !== 'object' || Array.isArray(body)) {
        throw new Refusal(400, 'The request body must be a JSON object.');
    }
    return body as Record<string, unknown>;
}

// A string member of the body; null when absent or of another type (the SQL function then refuses it).
export function stringArg(body: Record<string, unknown>, name: string): string | null {
    const value = body[name];
    return typeof value === 'string' ? value : null;
}

// Serves `handlers` (by method) as one function: OPTIONS answers the browser's preflight, another
// method is 405, a Refusal becomes its reply, and anything else is the server's fault, logged without
// the request.
export function serveFunction(
    name: string,
    handlers: Partial<Record<'POST' | 'DELETE', (request: Request) => Promise<Response>>>,
) {
    Deno.serve(async (request: Request) => {
        if (request.method === 'OPTIONS') return new Response('ok', { headers: corsHeaders });
        const handler = handlers[request.method as 'POST' | 'DELETE'];
        try {
            if (!handler) throw new Refusal(405, 'Method not allowed');
            return await handler(request);
        } catch (e) {
            if (e instanceof Refusal) {
                return reply(e.status, e.code ? { error: e.message, code: e.code } : { error: e.message });
            }
            const status = statusOf(e);
            if (status !== undefined && status < 500) {
                // A session that has ended is told apart from any other refusal: the caller signs in again.
                const ended = (e as { code?: unknown }).code === 'PT401';
                return reply(status, ended ? { error: (e as Error).message, code: 'PT401' } : { error: (e as Error).message });
            }
            if (status === 503) return reply(503, { error: 'The service is not available. Try again shortly.' });
            console.error(`${name} failed: ${e instanceof Error ? e.message : String(e)}`);
            return reply(500, { error: 'Something went wrong on the server. Try again shortly.' });
        }
    });
}

// The HTTP status a database error stands for, as the REST API maps them: PT<status> carries its own,
// a refused privilege is 401 or 403; undefined for an error that is the server's.
export function statusOf(e: unknown): number | undefined {
    const code = (e as { code?: unknown })?.code;
    if (typeof code !== 'string') return undefined;
    const own = /^PT([1-5]\d\d)$/.exec(code);
    if (own) return Number(own[1]);
    if (code === '42501') return 403;
    if (code === '22P02' || code === 'P0001') return 400;
    if (code === '23503' || code === '23505') return 409;
    if (code.startsWith('08') || code.startsWith('53') || code === 'ECONNREFUSED' || code === 'CONNECTION_CLOSED') {
        return 503;
    }
    return undefined;
}
