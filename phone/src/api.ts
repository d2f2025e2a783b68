// The one way to the backend: every query, function call, sign-in and live feed of the phone goes
// through here, so the screens never build a query themselves. Failures become a `Failure` whose
// message is a sentence for the person.
import { signal } from '@preact/signals';
import type { RealtimeChannel, Session, SupabaseClient } from '@supabase/supabase-js';
import { keep, readKept, sessionStorageAdapter } from './store';
import { jobColumns, type AskReply, type DraftEdit, type Job, type JobEvent, type Mac, type Sender } from './types';

// Why a request did not go through: no network, a backend that does not answer, a session that
// ended elsewhere, or the backend's refusal.
export type FailureKind = 'offline' | 'unreachable' | 'ended' | 'refused';

export class Failure extends Error {
    constructor(
        message: string,
        readonly kind: FailureKind = 'refused',
    ) {
        super(message);
    }
}

export const offlineSentence = "Offline: this phone has no network. What's shown is what it last saw.";
export const unreachableSentence =
    "Can't reach your account: the network is there but the Parlevo backend does not answer.";
export const endedSentence = 'You were signed out: this session ended on another device, or the password was changed.';

// The connection as the last request found it; the screens show "Offline" or "Can't reach your
// account" from it and hold back whatever would write.
export const connection = signal<'ok' | 'offline' | 'unreachable'>(navigator.onLine ? 'ok' : 'offline');

// Called when a request finds that the session has ended elsewhere.
let onSessionEnded: () => void = () => {};
export function whenSessionEnds(act: () => void): void {
    onSessionEnded = act;
}

export interface Config {
    url: string;
    publishableKey: string;
    // The backend's Web Push key; absent where the backend sends no notifications.
    vapidPublicKey?: string;
}

let config: Config | null = null;

// The backend's Web Push key, once set up; null where it sends none.
export function pushKey(): string | null {
    return config?.vapidPublicKey ?? null;
}

let client: SupabaseClient | null = null;

export function db(): SupabaseClient {
    if (!client) throw new Error('The backend client is used before it was set up.');
    return client;
}

// The backend's address and key come from config.json beside the page, so one build serves any
// backend; the last one read is kept for opening without a network.
async function loadConfig(): Promise<Config> {
    try {
        const response = await fetch(new URL('config.json', document.baseURI), { cache: 'no-store' });
        if (!response.ok) throw new Error(`config.json answered ${response.status}`);
        const body: unknown = await response.json();
        const { url, publishableKey, vapidPublicKey } = (body ?? {}) as Record<string, unknown>;
        if (typeof url !== 'string' || typeof publishableKey !== 'string')
            throw new Error('config.json lacks url or publishableKey');
        const read: Config = { url, publishableKey };
        if (typeof vapidPublicKey === 'string' && vapidPublicKey) read.vapidPublicKey = vapidPublicKey;
        await keep('config', read);
        return read;
    } catch {
        const kept = await readKept<Config>('config');
        if (kept) return kept;
        throw new Failure(
            navigator.onLine ? unreachableSentence : offlineSentence,
            navigator.onLine ? 'unreachable' : 'offline',
        );
    }
}

export async function setUp(): Promise<SupabaseClient> {
    // The client comes in a chunk of its own, read while the frame is already on the screen.
    const [loaded, { createClient }] = await Promise.all([loadConfig(), import('@supabase/supabase-js')]);
    config = loaded;
    client = createClient(loaded.url, loaded.publishableKey, {
        auth: {
            storage: sessionStorageAdapter,
            storageKey: 'parlevo-session',
            persistSession: true,
            autoRefreshToken: true,
            // A password-recovery link lands on the page with the session in the fragment.
            detectSessionInUrl: true,
            flowType: 'implicit',
        },
    });
    addEventListener('online', () => {
        if (connection.value === 'offline') connection.value = 'ok';
    });
    addEventListener('offline', () => (connection.value = 'offline'));
    return client;
}

// ---- failures ------------------------------------------------------------------------------------

interface BackendError {
    message?: string;
    name?: string;
    code?: string;
    status?: number;
    context?: unknown;
}

function networkFailure(error: BackendError): boolean {
    const text = `${error.name ?? ''} ${error.message ?? ''}`;
    return (
        error.name === 'AuthRetryableFetchError' ||
        error.name === 'FunctionsFetchError' ||
        error.name === 'FunctionsRelayError' ||
        /Failed to fetch|NetworkError|Load failed|fetch failed/i.test(text)
    );
}

// The backend's error as a sentence; `what` says what did not happen ("Could not send").
async function failure(error: BackendError, what: string): Promise<Failure> {
    if (networkFailure(error)) {
        const offline = !navigator.onLine;
        connection.value = offline ? 'offline' : 'unreachable';
        return new Failure(`${what}: ${offline ? offlineSentence : unreachableSentence}`, connection.value);
    }
    connection.value = 'ok';
    if (error.code === 'PT401' || /session has ended|JWT expired|session_not_found/i.test(error.message ?? '')) {
        onSessionEnded();
        return new Failure(endedSentence, 'ended');
    }
    const response = error.context;
    if (response instanceof Response) {
        try {
            const body = (await response.clone().json()) as { error?: unknown };
            if (typeof body?.error === 'string') return new Failure(`${what}: ${body.error}`);
        } catch {
            // Not JSON: the sentence below says enough.
        }
        if (response.status === 401) {
            onSessionEnded();
            return new Failure(endedSentence, 'ended');
        }
        return new Failure(`${what}: the backend refused it.`);
    }
    const message = (error.message ?? '').trim();
    return new Failure(message ? `${what}: ${message.replace(/\.?$/, '.')}` : `${what}.`);
}

async function settled<R extends { data?: unknown; error: unknown }>(
    what: string,
    request: PromiseLike<R>,
): Promise<NonNullable<R['data']>> {
    let result: R;
    try {
        result = await request;
    } catch (error) {
        throw await failure(error as BackendError, what);
    }
    if (result.error) throw await failure(result.error as BackendError, what);
    connection.value = 'ok';
    return result.data as NonNullable<R['data']>;
}

// ---- account -------------------------------------------------------------------------------------

export async function session(): Promise<Session | null> {
    const { data } = await db().auth.getSession();
    return data.session;
}

// Reading stays allowed until the access token expires, so a session ended elsewhere would go unseen
// until the next write; asking the auth service who is signed in finds out at once.
export async function checkSession(): Promise<void> {
    if (!navigator.onLine) return;
    const { error } = await db().auth.getUser();
    if (error && (error.code === 'session_not_found' || error.status === 401 || error.status === 403)) onSessionEnded();
}

export async function signUp(email: string, password: string): Promise<Session | null> {
    const data = await settled('Could not sign up', db().auth.signUp({ email, password }));
    return data.session;
}

export async function signIn(email: string, password: string): Promise<void> {
    await settled('Could not sign in', db().auth.signInWithPassword({ email, password }));
}

// Signing out here forgets this device's session whether or not the backend answers.
export async function signOut(): Promise<void> {
    await db().auth.signOut({ scope: 'local' });
}

export async function signOutEverywhere(): Promise<void> {
    await settled('Could not sign out everywhere', db().auth.signOut({ scope: 'global' }));
}

export async function changePassword(password: string): Promise<void> {
    await settled('Could not change the password', db().auth.updateUser({ password }));
}

export async function sendRecoveryLink(email: string): Promise<void> {
    const page = new URL('./', document.baseURI).href;
    await settled('Could not send the link', db().auth.resetPasswordForEmail(email, { redirectTo: page }));
}

// ---- jobs ----------------------------------------------------------------------------------------

export const pageSize = 20;

// Newest first; `before` (a created_at) pages back past what is shown.
export async function jobsPage(before?: string): Promise<Job[]> {
    let query = db().from('jobs').select(jobColumns);
    if (before) query = query.lt('created_at', before);
    const rows = await settled(
        'Could not read the jobs',
        query.order('created_at', { ascending: false }).order('id', { ascending: false }).limit(pageSize),
    );
    return rows as unknown as Job[];
}

// The jobs that wait for the person, however old: an open question or a draft.
export async function waitingJobs(): Promise<Job[]> {
    const [drafted, asking] = await Promise.all([
        settled('Could not read the jobs', db().from('jobs').select(jobColumns).eq('status', 'drafted').limit(50)),
        settled('Could not read the jobs', db().from('jobs').select(jobColumns).not('ask', 'is', null).limit(50)),
    ]);
    return [...(drafted as unknown as Job[]), ...(asking as unknown as Job[])];
}

export async function jobById(id: string): Promise<Job | null> {
    const row = await settled(
        'Could not read the job',
        db().from('jobs').select(jobColumns).eq('id', id).maybeSingle(),
    );
    return row as unknown as Job | null;
}

// A dictation; the row as the backend stored it.
export async function dictate(transcript: string, link: { follows?: string; revises?: string } = {}): Promise<Job> {
    const row: Record<string, string> = { transcript, status: 'queued' };
    if (link.follows) row.follows = link.follows;
    if (link.revises) row.revises = link.revises;
    const stored = await settled('Not sent', db().from('jobs').insert(row).select(jobColumns).single());
    return stored as unknown as Job;
}

// Answers the open question `askId` of a job, only while it is still the open one.
export async function answer(job: Job, reply: AskReply): Promise<void> {
    const current = await jobById(job.id);
    if (!current?.ask || String(current.ask.id) !== String(reply.id))
        throw new Failure('The question was withdrawn meanwhile: the Mac no longer waits for this answer.');
    const rows = await settled(
        'Could not send the answer',
        db().from('jobs').update({ ask_reply: reply }).eq('id', job.id).select('id'),
    );
    if (!rows.length)
        throw new Failure('The question was withdrawn meanwhile: the Mac no longer waits for this answer.');
}

// Stores this browser's push subscription for the signed-in session, or removes it.
export async function savePushSubscription(endpoint: string, p256dh: string, auth: string): Promise<void> {
    await settled(
        'Could not turn notifications on',
        db().rpc('save_push_subscription', { endpoint, p256dh, auth_secret: auth }),
    );
}

export async function removePushSubscription(endpoint: string): Promise<void> {
    await settled('Could not turn notifications off', db().rpc('remove_push_subscription', { endpoint }));
}

// Moves a draft on, or writes its edits, only while it is still `drafted`: a draft the Mac has
// moved on is never overwritten. Gives false when the job had moved on.
async function whileDrafted(id: string, changes: Record<string, unknown>, what: string): Promise<boolean> {
    const rows = await settled(
        what,
        db().from('jobs').update(changes).eq('id', id).eq('status', 'drafted').select('id'),
    );
    return rows.length > 0;
}

export function saveDraft(id: string, edit: DraftEdit): Promise<boolean> {
    return whileDrafted(id, { ...edit }, 'Could not save the changes');
}

export function moveDraft(id: string, becomes: 'send_requested' | 'draft_requested' | 'discarded'): Promise<boolean> {
    const what = {
        send_requested: 'Could not send it',
        draft_requested: "Could not save it to Mail's Drafts",
        discarded: 'Could not set it aside',
    }[becomes];
    return whileDrafted(id, { status: becomes }, what);
}

export async function jobHistory(id: string): Promise<JobEvent[]> {
    const rows = await settled(
        'Could not read the history',
        db().from('job_events').select('id, job_id, at, kind, detail').eq('job_id', id).order('id'),
    );
    return rows as JobEvent[];
}

// ---- live feeds ----------------------------------------------------------------------------------

let channels = 0;

// Follows a table live; `joined` runs on every (re)join, when the caller reads afresh so that a change
// made while the feed was down is not missed. Gives the function that stops following.
function follow<Row>(
    table: 'jobs' | 'job_events',
    filter: string | undefined,
    changed: (row: Row | null, old: Partial<Row>) => void,
    joined: () => void,
): () => void {
    const channel: RealtimeChannel = db()
        .channel(`phone-${table}-${++channels}`)
        .on(
            'postgres_changes',
            { event: '*', schema: 'public', table, ...(filter ? { filter } : {}) },
            (payload: { eventType: string; new: unknown; old: unknown }) =>
                changed(payload.eventType === 'DELETE' ? null : (payload.new as Row), payload.old as Partial<Row>),
        )
        .subscribe((status) => {
            if (status === 'SUBSCRIBED') joined();
        });
    return () => void db().removeChannel(channel);
}

export function followJobs(changed: (row: Job | null, old: Partial<Job>) => void, joined: () => void): () => void {
    return follow<Job>('jobs', undefined, changed, joined);
}

export function followHistory(jobId: string, added: (event: JobEvent) => void, joined: () => void): () => void {
    return follow<JobEvent>('job_events', `job_id=eq.${jobId}`, (row) => row && added(row), joined);
}

// ---- Macs ----------------------------------------------------------------------------------------

export async function pairingCode(): Promise<{ code: string; expiresAt: string | null }> {
    const data = await settled('Could not get a pairing code', db().functions.invoke('pair-start', { body: {} }));
    const body = (data ?? {}) as { code?: unknown; expires_at?: unknown };
    if (typeof body.code !== 'string') throw new Failure('Could not get a pairing code: the backend gave none.');
    return { code: body.code, expiresAt: typeof body.expires_at === 'string' ? body.expires_at : null };
}

export async function listMacs(): Promise<Mac[]> {
    return (await settled('Could not list your Macs', db().rpc('list_macs'))) as Mac[];
}

export async function takeBackKey(macId: string): Promise<number> {
    return (await settled('Could not take the key back', db().rpc('withdraw_mac_keys', { mac: macId }))) as number;
}

export async function restartMacs(): Promise<void> {
    await settled('Could not ask your Macs to restart', db().functions.invoke('mac-restart', { body: {} }));
}

// ---- send-from addresses -------------------------------------------------------------------------

export async function senders(): Promise<Sender[]> {
    const rows = await settled(
        'Could not read the send-from addresses',
        db()
            .from('senders')
            .select('id, address, name, use_for, sign_off, position')
            .order('position', { ascending: false, nullsFirst: false }),
    );
    return rows as Sender[];
}

export interface SenderFields {
    address: string;
    name: string;
    use_for: string;
    sign_off: string;
}

// Saves an address as the Mac's editor does: the texts trimmed, a new one placed first.
export async function saveSender(fields: SenderFields, id: string | null, position: number): Promise<void> {
    const row = {
        address: fields.address.trim(),
        name: fields.name.trim(),
        use_for: fields.use_for.trim(),
        sign_off: fields.sign_off.trim(),
        position,
    };
    try {
        if (id) await settled('Could not save', db().from('senders').update(row).eq('id', id));
        else await settled('Could not save', db().from('senders').insert(row));
    } catch (error) {
        // Whatever the backend refused, the sentence is the editor's own.
        if (error instanceof Failure && error.kind === 'refused')
            throw new Failure('Could not save: check the address is a real email address.');
        throw error;
    }
}

export async function removeSender(id: string): Promise<void> {
    await settled('Could not remove the address', db().from('senders').delete().eq('id', id));
}
