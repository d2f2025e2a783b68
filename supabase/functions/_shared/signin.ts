// Signing a Mac in without a session: the attempt limit, and the sign-in token the Mac turns into a
// session at /auth/v1/verify.
import { asService, type Tx } from './db.ts';
import { Refusal } from './http.ts';
import { adminAuth } from './session.ts';

const defaultAttemptsPerMinute = 10;

// The caller's address as the platform's gateway passes it on.
function clientAddress(request: Request): string {
    const forwarded = request.headers.get('x-forwarded-for') ?? '';
    return forwarded.split(',')[0].trim() || 'unknown';
}

// Counts an attempt at `name` (in a transaction of its own, so that it counts whatever the attempt
// brings) and refuses it past PARLEVO_ATTEMPTS_PER_MINUTE attempts this minute from the same address.
export async function takeAttempt(request: Request, name: string): Promise<void> {
    const limit = Number.parseInt(Deno.env.get('PARLEVO_ATTEMPTS_PER_MINUTE') ?? '', 10) || defaultAttemptsPerMinute;
    const bucket = `${name} ${clientAddress(request)}`;
    const [row] = await asService((tx) => tx`select parlevo.take_attempt(${bucket}, ${limit}) as allowed`);
    if (!row.allowed) throw new Refusal(429, 'Too many attempts. Wait a minute, then try again.');
}

// A one-time sign-in token for `userId`, remembered as issued for the Mac key `keyId` so that the
// session it starts is linked to that key. Runs inside the caller's transaction: when anything fails,
// the code or key that led here is left as it was.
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
