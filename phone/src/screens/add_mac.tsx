// Adding a Mac: a one-time code to type on the Mac, the time it stays valid, and word when the Mac
// arrives (the page asks the list of Macs every 2 seconds while the code shows).
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import * as api from '../api';
import { Notice, useAction } from '../components';
import type { Mac } from '../types';
import { macName } from './macs';

const pollEvery = 2000;

export function timeLeft(expiresAt: string, now: number): string {
    const seconds = Math.max(0, Math.ceil((new Date(expiresAt).getTime() - now) / 1000));
    return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

export function AddMac() {
    const code = useSignal<{ code: string; expiresAt: string | null } | null>(null);
    const now = useSignal(Date.now());
    const arrived = useSignal<Mac | null>(null);
    // The Macs there were before the code: the one that pairs is the one not among them.
    const known = useSignal<ReadonlySet<string>>(new Set());
    const get = useAction();

    const fresh = () =>
        void get.run(async () => {
            arrived.value = null;
            code.value = null;
            known.value = new Set((await api.listMacs()).map((m) => m.id));
            code.value = await api.pairingCode();
            now.value = Date.now();
        });

    useEffect(fresh, []);

    const expired = Boolean(code.value?.expiresAt && new Date(code.value.expiresAt).getTime() <= now.value);
    const waiting = Boolean(code.value) && !expired && !arrived.value;

    useEffect(() => {
        if (!waiting) return;
        const clock = setInterval(() => (now.value = Date.now()), 1000);
        const poll = setInterval(() => {
            api.listMacs().then(
                (macs) => {
                    const added = macs.find((m) => !known.value.has(m.id));
                    if (added) arrived.value = added;
                },
                () => {
                    // The connection notice says what is wrong; the next poll tries again.
                },
            );
        }, pollEvery);
        return () => {
            clearInterval(clock);
            clearInterval(poll);
        };
    }, [waiting]);

    return (
        <section>
            <p>
                <a class="back" href="#/macs">
                    Your Macs
                </a>
            </p>
            <h1>Add a Mac</h1>
            {get.error.value && <Notice tone="error">{get.error.value}</Notice>}
            {!code.value && get.busy.value && <p>Getting a code…</p>}
            {code.value && !arrived.value && (
                <>
                    <ol class="steps">
                        <li>Open Parlevo on your Mac.</li>
                        <li>Type this code into it and press Pair:</li>
                    </ol>
                    <p class={`code${expired ? ' expired' : ''}`}>{code.value.code}</p>
                    {code.value.expiresAt && !expired && (
                        <p class="muted" aria-live="off">
                            Works once, for {timeLeft(code.value.expiresAt, now.value)} more.
                        </p>
                    )}
                    {expired ? (
                        <Notice tone="warn">This code has run out. Get a new one.</Notice>
                    ) : (
                        <p role="status">Waiting for your Mac… this page notices when it arrives.</p>
                    )}
                </>
            )}
            {arrived.value && (
                <Notice tone="ok">
                    “{macName(arrived.value)}” is paired. Dictations from this phone now go to it.
                </Notice>
            )}
            <div class="actions">
                {(expired || arrived.value || get.error.value) && (
                    <button type="button" onClick={fresh} disabled={get.busy.value}>
                        Get a new code
                    </button>
                )}
                <a class="button secondary" href="#/macs">
                    See your Macs
                </a>
            </div>
        </section>
    );
}
