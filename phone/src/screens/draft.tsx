// A job's email or text: what it says, why it waits, and, while it is `drafted`, edits and the
// choices Send, Save to Drafts (an email), Don't send and Change it. Edits are written only while the
// job is still drafted, so a draft the Mac has moved on is never overwritten.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { splitAddresses } from '../answers';
import * as api from '../api';
import { cannotSend, Confirm, Dictation, Field, Notice, useAction } from '../components';
import { go } from '../session';
import { finalStatuses, type DraftEdit, type Job } from '../types';
import { statusText } from '../words';

function addresses(values: unknown[] | null): string {
    return (values ?? []).map(String).join(', ');
}

interface Form {
    from: string;
    to: string;
    cc: string;
    subject: string;
    body: string;
}

function formOf(job: Job): Form {
    return {
        from: job.draft_from ?? '',
        to: addresses(job.draft_to),
        cc: addresses(job.draft_cc),
        subject: job.draft_subject ?? '',
        body: job.draft_body ?? '',
    };
}

function editFrom(form: Form, email: boolean): DraftEdit {
    return {
        draft_from: email ? form.from.trim() || null : null,
        draft_to: splitAddresses(form.to),
        draft_cc: email ? splitAddresses(form.cc) : [],
        draft_subject: email ? form.subject : null,
        draft_body: form.body,
    };
}

const same = (a: DraftEdit, b: DraftEdit) => JSON.stringify(a) === JSON.stringify(b);

export function hasDraft(job: Job): boolean {
    return (job.kind === 'email' || job.kind === 'text') && Boolean(job.draft_body || job.draft_to?.length);
}

// Why the draft waits, where it cannot be missed.
function Reason({ job }: { job: Job }) {
    if (job.status !== 'drafted') return null;
    if (job.error) return <Notice tone="warn">{job.error}</Notice>;
    return <Notice tone="info">Waiting for you: send it, change it, or leave it unsent.</Notice>;
}

function ReadOnly({ job }: { job: Job }) {
    const email = job.kind === 'email';
    return (
        <dl class="draft">
            {email && job.draft_from && (
                <>
                    <dt>From</dt>
                    <dd>{job.draft_from}</dd>
                </>
            )}
            <dt>To</dt>
            <dd>{addresses(job.draft_to) || '—'}</dd>
            {email && (job.draft_cc ?? []).length > 0 && (
                <>
                    <dt>Cc</dt>
                    <dd>{addresses(job.draft_cc)}</dd>
                </>
            )}
            {email && (
                <>
                    <dt>Subject</dt>
                    <dd>{job.draft_subject || '—'}</dd>
                </>
            )}
            <dt>{email ? 'Body' : 'Message'}</dt>
            <dd class="body">{job.draft_body}</dd>
        </dl>
    );
}

export function DraftPanel({ job, readOnly }: { job: Job; readOnly: boolean }) {
    const email = job.kind === 'email';
    const drafted = job.status === 'drafted' && !readOnly;
    const form = useSignal<Form>(formOf(job));
    const base = useSignal<Form>(formOf(job));
    const lost = useSignal<string | null>(null);
    const changing = useSignal(false);
    const discarding = useSignal(false);
    const action = useAction();
    const fromChoices = useSignal<string[]>([]);
    const edit = editFrom(form.value, email);

    // "Sending…" and the like hold only until the job's own status says where it went.
    useEffect(() => {
        if (finalStatuses.includes(job.status as never)) action.done.value = null;
    }, [job.status]);

    // An email goes only from a send-from address: offer them while the From field is edited.
    useEffect(() => {
        if (email && drafted)
            api.senders().then(
                (rows) => (fromChoices.value = rows.map((row) => row.address)),
                () => {
                    // No offers; the field still takes any address, and the Mac checks it.
                },
            );
    }, [email, drafted]);
    const dirty = !same(edit, editFrom(base.value, email));

    // A new version of the draft from the Mac replaces the form unless the person is editing it; a
    // draft that moved on while edited says that the edits were not written.
    useEffect(() => {
        const fresh = formOf(job);
        if (!drafted && dirty) {
            lost.value = `This ${email ? 'email' : 'text'} moved on (now: ${statusText(job)}) before your changes were written: they were not saved.`;
            form.value = fresh;
            base.value = fresh;
        } else if (!dirty && !same(editFrom(fresh, email), editFrom(base.value, email))) {
            form.value = fresh;
            base.value = fresh;
        }
    }, [job]);

    const movedOn = () => `This ${email ? 'email' : 'text'} moved on before that was done: look at it again.`;

    const write = async () => {
        const blocked = cannotSend();
        if (blocked) throw new Error(blocked);
        if (dirty) {
            if (!(await api.saveDraft(job.id, edit))) {
                lost.value = `This ${email ? 'email' : 'text'} moved on before your changes were written: they were not saved.`;
                return false;
            }
            base.value = form.value;
        }
        return true;
    };

    const move = (becomes: 'send_requested' | 'draft_requested' | 'discarded', done: string) =>
        void action.run(async () => {
            lost.value = null;
            if (becomes !== 'discarded' && !(await write())) return;
            if (!(await api.moveDraft(job.id, becomes))) throw new Error(movedOn());
            return done;
        });

    return (
        <section class="panel draft-panel" aria-labelledby="draft-title">
            <h2 id="draft-title">{email ? 'The email' : 'The text'}</h2>
            <Reason job={job} />
            {lost.value && <Notice tone="error">{lost.value}</Notice>}
            {drafted ? (
                <form
                    onSubmit={(e) => {
                        e.preventDefault();
                        void action.run(async () => ((await write()) ? 'Changes saved.' : null));
                    }}
                >
                    {email && (
                        <Field
                            label="From"
                            type="email"
                            list="send-from-addresses"
                            value={form.value.from}
                            onInput={(v) => (form.value = { ...form.value, from: v })}
                        />
                    )}
                    <datalist id="send-from-addresses">
                        {fromChoices.value.map((address) => (
                            <option value={address} />
                        ))}
                    </datalist>
                    <Field
                        label="To"
                        hint={email ? 'Addresses, separated by commas.' : 'Numbers or addresses, separated by commas.'}
                        value={form.value.to}
                        onInput={(v) => (form.value = { ...form.value, to: v })}
                    />
                    {email && (
                        <>
                            <Field
                                label="Cc"
                                value={form.value.cc}
                                onInput={(v) => (form.value = { ...form.value, cc: v })}
                            />
                            <Field
                                label="Subject"
                                value={form.value.subject}
                                onInput={(v) => (form.value = { ...form.value, subject: v })}
                            />
                        </>
                    )}
                    <Field
                        label={email ? 'Body' : 'Message'}
                        multiline
                        rows={8}
                        value={form.value.body}
                        onInput={(v) => (form.value = { ...form.value, body: v })}
                    />
                    <div class="actions">
                        {dirty && (
                            <button type="submit" class="secondary" disabled={action.busy.value}>
                                Save changes
                            </button>
                        )}
                        <button
                            type="button"
                            disabled={action.busy.value}
                            onClick={() => move('send_requested', 'Sending: your Mac sends it now.')}
                        >
                            Send
                        </button>
                        {email && (
                            <button
                                type="button"
                                class="secondary"
                                disabled={action.busy.value}
                                onClick={() => move('draft_requested', "Saving it to Mail's Drafts on your Mac.")}
                            >
                                Save to Drafts
                            </button>
                        )}
                        <button
                            type="button"
                            class="secondary"
                            disabled={action.busy.value}
                            onClick={() => (changing.value = !changing.value)}
                            aria-expanded={changing.value}
                        >
                            Change it
                        </button>
                        <button
                            type="button"
                            class="danger"
                            disabled={action.busy.value}
                            onClick={() => (discarding.value = true)}
                        >
                            Don't send
                        </button>
                    </div>
                </form>
            ) : (
                <ReadOnly job={job} />
            )}
            {action.error.value && <Notice tone="error">{action.error.value}</Notice>}
            {action.done.value && <Notice tone="ok">{action.done.value}</Notice>}
            {drafted && changing.value && (
                <Dictation
                    label="What should change?"
                    send="Send the change"
                    link={{ revises: job.id }}
                    autofocus
                    onSent={(revision) => go(`/job/${revision.id}`)}
                />
            )}
            {discarding.value && (
                <Confirm
                    title={`Don't send this ${email ? 'email' : 'text'}?`}
                    confirm="Don't send"
                    onCancel={() => (discarding.value = false)}
                    onConfirm={() => {
                        discarding.value = false;
                        move('discarded', `The ${email ? 'email' : 'text'} will not be sent.`);
                    }}
                >
                    <p>It stays in the history, and your Mac never sends it.</p>
                </Confirm>
            )}
        </section>
    );
}
