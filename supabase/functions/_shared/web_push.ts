// Web Push to the person's browsers: the notice for a job in words, and its delivery to each of the
// person's subscriptions. The encryption and the VAPID signature are the web-push library's.
import webpush from 'npm:web-push@3.6.7';
import { asService } from './db.ts';

// What the service worker receives (JSON): it shows `title` and `body`, replaces an older notice of
// the same `tag`, and, for a permission question, answers `askId` from the notification's buttons.
export interface Notice {
    jobId: string;
    tag: string;
    title: string;
    body: string;
    needs: 'permission' | 'question' | 'draft' | null;
    askId: string | number | null;
    urgency: 'high' | 'normal';
    ttl: number;
}

export interface JobFacts {
    id: string;
    transcript: string | null;
    status: string;
    kind: string | null;
    draft_to: unknown;
    answer: string | null;
    error: string | null;
    ask: Record<string, unknown> | null;
    ask_reply: Record<string, unknown> | null;
}

// How long a permission question may wait for its answer, and so its notice.
const questionLife = 60 * 60;
const day = 24 * 60 * 60;

// `text` cut to `max` characters on one line, the last being "…".
export function cut(text: unknown, max: number): string {
    const line = String(text ?? '')
        .replace(/\s+/g, ' ')
        .trim();
    const chars = Array.from(line);
    return chars.length <= max
        ? line
        : `${chars
              .slice(0, max - 1)
              .join('')
              .trimEnd()}…`;
}

function recipient(draftTo: unknown): string {
    const first = Array.isArray(draftTo) ? draftTo.find((r) => typeof r === 'string' && r.trim() !== '') : null;
    return typeof first === 'string' ? cut(first, 24) : 'someone';
}

function recipients(draftTo: unknown): string {
    const all = Array.isArray(draftTo)
        ? draftTo.filter((r): r is string => typeof r === 'string' && r.trim() !== '')
        : [];
    return all.length === 0 ? 'the recipients' : cut(all.join(', '), 60);
}

// The open question of a job, when the phone has not answered it yet.
function openAsk(job: JobFacts): Record<string, unknown> | null {
    const ask = job.ask;
    if (!ask || typeof ask !== 'object' || ask.id === undefined || ask.id === null) return null;
    if (job.ask_reply && String(job.ask_reply.id) === String(ask.id)) return null;
    return ask;
}

// The notice for a job in its present state; null when the job needs no notice (it is on its way).
export function noticeFor(job: JobFacts): Notice | null {
    const base = { jobId: job.id, tag: `job-${job.id}`, title: cut(job.transcript, 40) || 'Your job' };
    const ask = openAsk(job);
    if (ask) {
        const askId = ask.id as string | number;
        const questions = Array.isArray(ask.questions) ? ask.questions : null;
        const first = questions?.[0] as Record<string, unknown> | undefined;
        if (first && typeof first.question === 'string') {
            return {
                ...base,
                body: cut(first.question, 120),
                needs: 'question',
                askId,
                urgency: 'high',
                ttl: questionLife,
            };
        }
        const what = cut(ask.what ?? ask.detail ?? job.transcript, 80);
        const body = `Claude asks: allow ${cut(ask.tool ?? 'a tool', 30)}${what ? ` — ${what}` : ''}`;
        return { ...base, body, needs: 'permission', askId, urgency: 'high', ttl: questionLife };
    }
    const done = (body: string): Notice => ({ ...base, body, needs: null, askId: null, urgency: 'normal', ttl: day });
    switch (job.status) {
        case 'drafted': {
            const what = job.kind === 'text' ? 'a text' : 'an email';
            return {
                ...base,
                body: `Held for you to check: ${what} to ${recipient(job.draft_to)}`,
                needs: 'draft',
                askId: null,
                urgency: 'high',
                ttl: day,
            };
        }
        case 'answered':
            return done(`Answered: ${cut(job.answer, 100)}`);
        case 'sent':
            return done(`Sent to ${recipients(job.draft_to)}`);
        case 'in_mail_drafts':
            return done('Saved in Drafts');
        case 'failed':
            return done(`Failed: ${cut(job.error, 100)}`);
        default:
            return null;
    }
}

export interface Subscription {
    id: string | number;
    endpoint: string;
    p256dh: string;
    auth: string;
}

export interface Vapid {
    subject: string;
    publicKey: string;
    privateKey: string;
}

// The VAPID pair and subject from the function's secrets; null when push is not set up.
export function vapidFromEnv(): Vapid | null {
    const publicKey = Deno.env.get('PARLEVO_VAPID_PUBLIC_KEY') ?? '';
    const privateKey = Deno.env.get('PARLEVO_VAPID_PRIVATE_KEY') ?? '';
    const subject = Deno.env.get('PARLEVO_VAPID_SUBJECT') ?? '';
    return publicKey && privateKey && subject ? { publicKey, privateKey, subject } : null;
}

// How long one push may take, connection included.
export const pushTimeoutMs = 10_000;

export type Outcome = 'delivered' | 'gone' | 'failed';

// Sends `notice` to every subscription at once, each bounded in time; never throws. The library makes
// each request (its encryption and VAPID header); it goes out through fetch, whose abort ends a push
// that passed its bound, connection and all, so nothing is left waiting on a push service.
export async function sendAll(notice: Notice, subscriptions: Subscription[], vapid: Vapid): Promise<Outcome[]> {
    const payload = JSON.stringify(notice);
    const options = {
        vapidDetails: vapid,
        TTL: notice.ttl,
        urgency: notice.urgency,
        // A newer notice of the same job replaces one the push service still holds.
        topic: notice.jobId.replace(/-/g, '').slice(0, 32),
    };
    return await Promise.all(
        subscriptions.map(async (s): Promise<Outcome> => {
            try {
                const request = webpush.generateRequestDetails(
                    { endpoint: s.endpoint, keys: { p256dh: s.p256dh, auth: s.auth } },
                    payload,
                    options,
                );
                const headers = new Headers();
                for (const [name, value] of Object.entries(request.headers)) {
                    if (name.toLowerCase() !== 'content-length') headers.set(name, String(value));
                }
                const response = await fetch(request.endpoint, {
                    method: request.method,
                    headers,
                    body: request.body ?? undefined,
                    redirect: 'manual',
                    signal: AbortSignal.timeout(pushTimeoutMs),
                });
                await response.body?.cancel();
                if (response.status >= 200 && response.status < 300) return 'delivered';
                if (response.status === 404 || response.status === 410) return 'gone';
                console.error(`a push was not delivered: ${response.status}`);
                return 'failed';
            } catch (e) {
                console.error(`a push was not delivered: ${e instanceof Error ? e.message : String(e)}`);
                return 'failed';
            }
        }),
    );
}

// Lets `work` finish after the reply: through the runtime's wait-until where it offers one (a hosted
// project, localbase), else as a promise of its own. `work` never throws.
export function afterReply(work: Promise<void>): void {
    const runtime = (globalThis as { EdgeRuntime?: { waitUntil(p: Promise<unknown>): void } }).EdgeRuntime;
    if (runtime) runtime.waitUntil(work);
}

// Tells the person's browsers about job `jobId` of `userId`, as the job stands now; subscriptions
// their push service says are gone are removed. Never throws: a failure is logged and changes nothing.
export async function deliverNotice(userId: string, jobId: string): Promise<void> {
    try {
        const vapid = vapidFromEnv();
        if (!vapid) return;
        const found = await asService(async (tx) => {
            const subscriptions = await tx<Subscription[]>`select id, endpoint, p256dh, auth
                                                             from public.push_subscriptions where user_id = ${userId}`;
            if (subscriptions.length === 0) return null;
            const [job] = await tx<
                JobFacts[]
            >`select id::text, transcript, status, kind, draft_to, answer, error, ask, ask_reply
                                                 from public.jobs where id = ${jobId} and user_id = ${userId}`;
            return job ? { job, subscriptions } : null;
        });
        if (!found) return;
        const notice = noticeFor(found.job);
        if (!notice) return;
        const outcomes = await sendAll(notice, found.subscriptions, vapid);
        const gone = found.subscriptions.filter((_, i) => outcomes[i] === 'gone').map((s) => String(s.id));
        const delivered = found.subscriptions.filter((_, i) => outcomes[i] === 'delivered').map((s) => String(s.id));
        if (gone.length === 0 && delivered.length === 0) return;
        await asService(async (tx) => {
            if (gone.length) await tx`delete from public.push_subscriptions where id = any(${gone}::bigint[])`;
            if (delivered.length) {
                await tx`update public.push_subscriptions set last_delivered_at = now() where id = any(${delivered}::bigint[])`;
            }
        });
    } catch (e) {
        console.error(`notices for a job were not delivered: ${e instanceof Error ? e.message : String(e)}`);
    }
}
