// Send-from addresses: the addresses Claude may write emails from, each with what it is for and how
// to sign off; the first listed is the default. Listed, added, changed and removed as on the Mac.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import * as api from '../api';
import { Confirm, Field, Notice, useAction } from '../components';
import { go } from '../session';
import type { Sender } from '../types';

function useSenders() {
    const list = useSignal<Sender[] | null>(null);
    const problem = useSignal<string | null>(null);
    useEffect(() => {
        api.senders().then(
            (rows) => (list.value = rows),
            (error: unknown) => (problem.value = error instanceof Error ? error.message : String(error)),
        );
    }, []);
    return { list, problem };
}

export function Senders() {
    const { list, problem } = useSenders();
    return (
        <section>
            <h1>Send-from addresses</h1>
            <p>Claude writes emails only from these addresses. The first one is the default.</p>
            {problem.value && <Notice tone="error">{problem.value}</Notice>}
            {list.value && !list.value.length && (
                <p class="empty">No send-from address yet. Claude cannot write an email until there is at least one.</p>
            )}
            <ul class="cards">
                {(list.value ?? []).map((sender, i) => (
                    <li key={sender.id} class="card">
                        <h2>
                            {sender.name} &lt;{sender.address}&gt;
                        </h2>
                        <p class="muted">
                            {[i === 0 ? 'Default' : '', sender.use_for ?? ''].filter(Boolean).join(' · ')}
                        </p>
                        <div class="actions">
                            <a
                                class="button secondary"
                                href={`#/senders/${sender.id}`}
                                aria-label={`Change ${sender.address}`}
                            >
                                Change
                            </a>
                        </div>
                    </li>
                ))}
            </ul>
            <div class="actions">
                <a class="button" href="#/senders/new">
                    Add an address
                </a>
            </div>
        </section>
    );
}

export function SenderEditor({ id }: { id: string | null }) {
    const { list, problem } = useSenders();
    const fields = useSignal<api.SenderFields | null>(id ? null : { address: '', name: '', use_for: '', sign_off: '' });
    const removing = useSignal(false);
    const action = useAction();
    const sender = id ? list.value?.find((s) => s.id === id) : undefined;

    useEffect(() => {
        if (sender && !fields.value)
            fields.value = {
                address: sender.address,
                name: sender.name,
                use_for: sender.use_for ?? '',
                sign_off: sender.sign_off ?? '',
            };
    }, [sender]);

    const back = () => go('/senders');
    const set = (change: Partial<api.SenderFields>) => (fields.value = { ...fields.value!, ...change });

    return (
        <section class="narrow">
            <p>
                <a class="back" href="#/senders">
                    Send-from addresses
                </a>
            </p>
            <h1>{id ? 'Send-from address' : 'Add a send-from address'}</h1>
            {problem.value && <Notice tone="error">{problem.value}</Notice>}
            {id && list.value && !sender && <Notice tone="error">This address is no longer listed.</Notice>}
            {fields.value && (
                <form
                    onSubmit={(e) => {
                        e.preventDefault();
                        void action.run(async () => {
                            // An address keeps its place; a new one goes first, as the default.
                            const position = sender ? (sender.position ?? 0) : (list.value ?? []).length;
                            await api.saveSender(fields.value!, id, position);
                            back();
                        });
                    }}
                >
                    <Field
                        label="Email address"
                        type="email"
                        autocomplete="email"
                        value={fields.value.address}
                        onInput={(v) => set({ address: v })}
                    />
                    <Field
                        label="Your name as it appears"
                        autocomplete="name"
                        value={fields.value.name}
                        onInput={(v) => set({ name: v })}
                    />
                    <Field
                        label="Use it for"
                        multiline
                        rows={2}
                        hint="e.g. My company: clients, contractors, suppliers"
                        value={fields.value.use_for}
                        onInput={(v) => set({ use_for: v })}
                    />
                    <Field
                        label="Sign-off"
                        multiline
                        rows={3}
                        hint="How emails from it end: name, title, company."
                        value={fields.value.sign_off}
                        onInput={(v) => set({ sign_off: v })}
                    />
                    {action.error.value && <Notice tone="error">{action.error.value}</Notice>}
                    <div class="actions">
                        <button type="submit" disabled={action.busy.value}>
                            Save
                        </button>
                        <button type="button" class="secondary" onClick={back}>
                            Cancel
                        </button>
                        {sender && (
                            <button
                                type="button"
                                class="danger"
                                disabled={action.busy.value}
                                onClick={() => (removing.value = true)}
                            >
                                Remove
                            </button>
                        )}
                    </div>
                </form>
            )}
            {removing.value && sender && (
                <Confirm
                    title={`Remove ${sender.address}?`}
                    confirm="Remove"
                    onCancel={() => (removing.value = false)}
                    onConfirm={() => {
                        removing.value = false;
                        void action.run(async () => {
                            await api.removeSender(sender.id);
                            back();
                        });
                    }}
                >
                    <p>Claude will no longer write emails from it.</p>
                </Confirm>
            )}
        </section>
    );
}
