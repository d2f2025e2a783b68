// Who calls: the signed-in user's session, checked here (the platform's own JWT check is off, since it
// accepts neither the publishable keys nor the new signing keys this project uses).
import { createClient, type SupabaseClient } from './deps.ts';
import { asRole, type Claims, type Tx } from './db.ts';
import { Refusal } from './http.ts';

function setting(name: string): string {
    const value = Deno.env.get(name);
    if (!value) throw new Error(`${name} is not set`);
    return value;
}

const clientOptions = { auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false } };
let anon: SupabaseClient | undefined;
let service: SupabaseClient | undefined;

function anonClient(): SupabaseClient {
    anon ??= createClient(setting('SUPABASE_URL'), setting('SUPABASE_ANON_KEY'), clientOptions);
    return anon;
}

// The auth service's admin side. The service-role key stays in this process: it is never part of a
// reply or a log line.
export function adminAuth() {
    service ??= createClient(setting('SUPABASE_URL'), setting('SUPABASE_SERVICE_ROLE_KEY'), clientOptions);
    return service.auth.admin;
}

// Verifies a one-time sign-in token at the auth service, as a client would, and returns the session it
// starts; null when the service answers that the token has expired or is invalid and `again` allows
// another try. A client of its own for each: nothing of one Mac's session stays for the next.
export async function verifySignIn(tokenHash: string, again: boolean): Promise<Record<string, unknown> | null> {
    const c = createClient(setting('SUPABASE_URL'), setting('SUPABASE_ANON_KEY'), clientOptions);
    const { data, error } = await c.auth.verifyOtp({ type: 'magiclink', token_hash: tokenHash });
    if (error) {
        if (again && (error as { code?: string }).code === 'otp_expired') return null;
        throw new Error(`the sign-in was not verified (${error.message})`);
    }
    if (!data.session) throw new Error('the sign-in was verified without a session');
    return data.session as unknown as Record<string, unknown>;
}

// Whether the (not yet verified) payload names a user: the API keys' JWTs do not.
function hasSubject(payload: string): boolean {
    try {
        const text = atob(payload.replace(/-/g, '+').replace(/_/g, '/'));
        return typeof JSON.parse(text)?.sub === 'string';
    } catch {
        return true; // not readable: let the verification below refuse it
    }
}

// The verified claims of the caller's access token; refuses a caller without a user session. Whether
// the session is still alive is the database's to say (getClaims checks it only for some signing keys).
export async function sessionOf(request: Request): Promise<Claims> {
    const match = /^Bearer\s+(\S+)$/i.exec(request.headers.get('authorization') ?? '');
    const token = match?.[1] ?? '';
    // Only a JWT can be a session; an API key in its place is no sign-in.
    const parts = token.split('.');
    if (parts.length !== 3 || !hasSubject(parts[1])) throw new Refusal(401, 'Sign in first.');
    const { data, error } = await anonClient().auth.getClaims(token);
    // A token whose session has ended (taken back, signed out) is told apart: its holder signs in again.
    if (error?.name === 'AuthSessionMissingError') {
        throw new Refusal(401, 'This session has ended. Sign in again.', 'PT401');
    }
    if (error || !data?.claims) throw new Refusal(401, 'Invalid JWT');
    const claims = data.claims as Claims;
    if (claims.role !== 'authenticated' || typeof claims.sub !== 'string' || typeof claims.session_id !== 'string') {
        throw new Refusal(401, 'Sign in first.');
    }
    return claims;
}

// Runs `work` as the signed-in caller of `request`.
export async function asCaller<T>(request: Request, work: (tx: Tx) => Promise<T>): Promise<T> {
    const claims = await sessionOf(request);
    return asRole('authenticated', claims, work);
}
