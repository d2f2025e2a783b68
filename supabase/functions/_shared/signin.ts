// Signing a Mac in without a session: the attempt limits, and the session the functions start for the
// Mac and link to its key before they answer.
import { asService, type Tx } from './db.ts';
import { bodyOf, Refusal, statusOf, stringArg } from './http.ts';
import { adminAuth, verifySignIn } from './session.ts';

const defaultAttemptsPerMinute = 10;

function attemptsPerMinute(): number {
    return Number.parseInt(Deno.env.get('PARLEVO_ATTEMPTS_PER_MINUTE') ?? '', 10) || defaultAttemptsPerMinute;
}

// The caller's address, only where something no client can set carries it: PARLEVO_CALLER_ADDRESS_HEADER
// names that header (localbase's functions runner passes the connection's peer in one of its own). A
// hosted project documents no such header, so there the limits count per secret instead (README).
function callerAddress(request: Request): string | null {
    const header = Deno.env.get('PARLEVO_CALLER_ADDRESS_HEADER');
    if (!header) return null;
    return request.headers.get(header)?.trim() || null;
}

// Where the wrong Mac keys sent to `name` are counted: per address, else all callers together (a right
// key is never refused, so nobody can be locked out by it).
function keyBucket(request: Request, name: string): string {
    return `${name} ${callerAddress(request) ?? 'any address'}`;
}

// Where the wrong pairing codes are counted: per address, else per code typed.
function codeBucket(request: Request, code: string | null): string {
    const address = callerAddress(request);
    return address ? `pair-finish ${address}` : `pair-finish code ${(code ?? '').trim().toUpperCase()}`;
}

const tooMany = () => new Refusal(429, 'Too many attempts. Wait a minute, then try again.');

// Counts a failure in `bucket` (in a transaction of its own, so that it counts whatever the attempt
// brings); false once the bucket is past its limit this minute.
async function countFailure(bucket: string): Promise<boolean> {
    const [row] = await asService((tx) => tx`select parlevo.take_attempt(${bucket}, ${attemptsPerMinute()}) as allowed`);
    return row.allowed === true;
}

// The body of a request that carries a Mac key; one that cannot be read counts as a wrong key.
export async function keyBody(request: Request, name: string): Promise<Record<string, unknown>> {
    try {
        return await bodyOf(request);
    } catch (e) {
        if (e instanceof Refusal && !(await countFailure(keyBucket(request, name)))) throw tooMany();
        throw e;
    }
}

// The Mac key of the request's body; a body that cannot be read counts as a wrong key.
export async function macKeyOf(request: Request, name: string): Promise<string | null> {
    return stringArg(await keyBody(request, name), 'macKey');
}

// The install a Mac names when it signs in. A request without one comes from a version that expected a
// sign-in token, which no function hands out any more.
export function installOf(body: Record<string, unknown>): string {
    const install = stringArg(body, 'install');
    if (!install || install.trim() === '') {
        throw new Refusal(400, 'Update Parlevo on this Mac to sign in.', 'update_required');
    }
    return install;
}

// A key the backend knows but will not sign this Mac in with: it belongs to another install.
export function refusedKey(e: unknown): unknown {
    if ((e as { code?: unknown })?.code === 'PT403') return new Refusal(403, (e as Error).message, 'mac_key_refused');
    return e;
}

// The answer to a key that is unknown or withdrawn, once counted: the function's own 404, whose
// `code` tells it apart from a platform's 404 (a function not deployed), or 429 past the limit.
export async function wrongKey(request: Request, name: string): Promise<Refusal> {
    if (!(await countFailure(keyBucket(request, name)))) return tooMany();
    return new Refusal(404, 'This Mac key is not known.', 'mac_key_unknown');
}

// Runs `work` on the request's code, refused before the code is checked when the caller has used up
// its attempts this minute (codes are short); a request or code the backend refuses counts.
export async function withCode<T>(
    request: Request,
    work: (code: string | null, body: Record<string, unknown>) => Promise<T>,
): Promise<T> {
    let body: Record<string, unknown> | null = null;
    let unreadable: unknown = null;
    try {
        body = await bodyOf(request);
    } catch (e) {
        unreadable = e;
    }
    const code = body ? stringArg(body, 'code') : null;
    const bucket = codeBucket(request, code);
    const [row] = await asService((tx) => tx`select parlevo.attempts_used_up(${bucket}, ${attemptsPerMinute()}) as used`);
    if (row.used) throw tooMany();
    try {
        if (unreadable) throw unreadable;
        return await work(code, body ?? {});
    } catch (e) {
        const status = e instanceof Refusal ? e.status : statusOf(e);
        const outdated = e instanceof Refusal && e.code === 'update_required';
        if (status !== undefined && status >= 400 && status < 500 && !outdated) await countFailure(bucket);
        throw e;
    }
}

// Runs `work`, which signs a Mac in through the `start` it is given: start(tx, userId, keyId) starts
// the session for key `keyId` of `userId` and links it to the key in the caller's transaction, which
// holds the key's row, so that a withdrawal waits for the link and then ends the session. The session
// starts as any client's would: a sign-in link issued for the user and verified at the auth service;
// the link is never handed out, so no other session can claim it. A session that `work` cannot hand
// over (the link refused, the transaction failed) is ended before the failure is passed on.
export type StartMacSession = (tx: Tx, userId: string, keyId: string) => Promise<Record<string, unknown>>;
export async function signingInMac<T>(work: (start: StartMacSession) => Promise<T>): Promise<T> {
    const started: Array<{ sessionId: string; keyId: string }> = [];
    const start: StartMacSession = async (tx, userId, keyId) => {
        const session = await verifiedSession(userId);
        const sessionId = sessionIdOf(String(session.access_token ?? ''));
        started.push({ sessionId, keyId });
        const [row] = await tx`select parlevo.link_new_session(${sessionId}::uuid, ${keyId}::uuid) as linked`;
        if (row.linked !== true) throw new Refusal(404, 'This Mac key is not known.', 'mac_key_unknown');
        return session;
    };
    try {
        return await work(start);
    } catch (e) {
        for (const { sessionId, keyId } of started) await endSession(sessionId, keyId);
        throw e;
    }
}

async function verifiedSession(userId: string): Promise<Record<string, unknown>> {
    const admin = adminAuth();
    const found = await admin.getUserById(userId);
    const email = found.data?.user?.email;
    if (found.error || !email) throw new Error(`the user has no address to sign in with (${found.error?.message ?? 'none'})`);
    // A hosted auth service keeps one sign-in link per user: a sign-in of another of the user's Macs
    // between issuing and verifying replaces this one, and it is issued again.
    for (let attempt = 0; ; ++attempt) {
        const link = await admin.generateLink({ type: 'magiclink', email });
        const tokenHash = link.data?.properties?.hashed_token;
        if (link.error || !tokenHash) throw new Error(`no sign-in link was issued (${link.error?.message ?? 'no token'})`);
        const session = await verifySignIn(tokenHash, attempt < 2);
        if (session) return session;
    }
}

// The session id of an access token the auth service has just issued to us.
function sessionIdOf(accessToken: string): string {
    const payload = accessToken.split('.')[1] ?? '';
    const claims = JSON.parse(atob(payload.replace(/-/g, '+').replace(/_/g, '/')));
    if (typeof claims?.session_id !== 'string') throw new Error('the auth service issued a session without an id');
    return claims.session_id;
}

// Ends a session that could not be linked or handed over; the key's answer stands as it was.
async function endSession(sessionId: string, keyId: string): Promise<void> {
    try {
        await asService((tx) => tx`select parlevo.end_new_session(${sessionId}::uuid, ${keyId}::uuid)`);
    } catch (e) {
        console.error(`a Mac session could not be ended: ${e instanceof Error ? e.message : String(e)}`);
    }
}
