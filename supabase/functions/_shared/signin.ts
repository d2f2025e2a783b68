// Signing a Mac in without a session: the attempt limits, and the sign-in token the Mac turns into a
// session at /auth/v1/verify.
import { asService, type Tx } from './db.ts';
import { bodyOf, Refusal, statusOf, stringArg } from './http.ts';
import { adminAuth } from './session.ts';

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

// The Mac key of the request's body; a body that cannot be read counts as a wrong key.
export async function macKeyOf(request: Request, name: string): Promise<string | null> {
    try {
        return stringArg(await bodyOf(request), 'macKey');
    } catch (e) {
        if (e instanceof Refusal && !(await countFailure(keyBucket(request, name)))) throw tooMany();
        throw e;
    }
}

// The answer to a key that is unknown or withdrawn, once counted: the function's own 404, whose
// `code` tells it apart from a platform's 404 (a function not deployed), or 429 past the limit.
export async function wrongKey(request: Request, name: string): Promise<Refusal> {
    if (!(await countFailure(keyBucket(request, name)))) return tooMany();
    return new Refusal(404, 'This Mac key is not known.', 'mac_key_unknown');
}

// Runs `work` on the request's code, refused before the code is checked when the caller has used up
// its attempts this minute (codes are short); a request or code the backend refuses counts.
export async function withCode<T>(request: Request, work: (code: string | null) => Promise<T>): Promise<T> {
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
        return await work(code);
    } catch (e) {
        const status = e instanceof Refusal ? e.status : statusOf(e);
        if (status !== undefined && status >= 400 && status < 500) await countFailure(bucket);
        throw e;
    }
}

// A one-time sign-in token for `userId`, remembered as issued for the Mac key `keyId`, so that the
// Mac can prove with it which key its new session belongs to. Runs inside the caller's transaction:
// when anything fails, the code or key that led here is left as it was.
export async function signInToken(tx: Tx, userId: string, keyId: string): Promise<string> {
    const admin = adminAuth();
    const found = await admin.getUserById(userId);
    const email = found.data?.user?.email;
    if (found.error || !email) throw new Error(`the user has no address to sign in with (${found.error?.message ?? 'none'})`);
    const link = await admin.generateLink({ type: 'magiclink', email });
    const tokenHash = link.data?.properties?.hashed_token;
    if (link.error || !tokenHash) throw new Error(`no sign-in link was issued (${link.error?.message ?? 'no token'})`);
    await tx`select parlevo.remember_key_token(${tokenHash}, ${keyId}::uuid)`;
    return tokenHash;
}
