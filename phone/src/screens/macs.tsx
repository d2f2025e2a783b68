// The Macs that hold a key to the account: online or not, paired when, what needs doing on each, and
// taking a key back. "Restart Parlevo on your Macs" asks every Mac.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import * as api from '../api';
import { cannotSend, Confirm, Notice, useAction } from '../components';
import type { Mac } from '../types';
import { ago, when } from '../words';

export function macName(mac: Mac): string {
    return mac.name || 'A Mac not named yet';
}

export function onlineText(mac: Mac, now = new Date()): string {
    if (mac.online) return mac.last_check_in ? `Online, checked in ${ago(mac.last_check_in, now)}` : 'Online';
    return mac.last_check_in ? `Offline, last seen ${ago(mac.last_check_in, now)}` : 'Not seen yet';
}

// What the Mac's check-in says needs doing there; empty when nothing does or nothing is known.
export function needs(mac: Mac): string[] {
    const lines: string[] = [];
    if (mac.claude_ok === false) lines.push('Claude Code needs you on this Mac: install it, or sign in to it.');
    if (mac.mail_ok === false) lines.push('Parlevo may not control Mail on this Mac yet: allow it on the Mac.');
    return lines;
}

export function Macs() {
    const macs = useSignal<Mac[] | null>(null);
    const problem = useSignal<string | null>(null);
    const taking = useSignal<Mac | null>(null);
    const restart = useAction();
    const withdraw = useAction();

    const read = () =>
        api.listMacs().then(
            (rows) => ((macs.value = rows), (problem.value = null)),
            (error: unknown) => (problem.value = error instanceof Error ? error.message : String(error)),
        );
    useEffect(() => {
        void read();
        const timer = setInterval(() => void read(), 30_000);
        return () => clearInterval(timer);
    }, []);

    return (
        <section>
            <h1>Your Macs</h1>
            <div class="actions">
                <button
                    type="button"
                    class="secondary"
                    disabled={restart.busy.value}
                    onClick={() =>
                        void restart.run(async () => {
                            const blocked = cannotSend();
                            if (blocked) throw new Error(blocked);
                            await api.restartMacs();
                            return 'Asked your Macs to restart Parlevo. Each one looks within a minute.';
                        })
                    }
                >
                    Restart Parlevo on your Macs
                </button>
                <a class="button" href="#/macs/add">
                    Add a Mac
                </a>
            </div>
            {restart.error.value && <Notice tone="error">{restart.error.value}</Notice>}
            {restart.done.value && <Notice tone="ok">{restart.done.value}</Notice>}
            {withdraw.error.value && <Notice tone="error">{withdraw.error.value}</Notice>}
            {withdraw.done.value && <Notice tone="ok">{withdraw.done.value}</Notice>}
            {problem.value && <Notice tone="error">{problem.value}</Notice>}
            {macs.value && !macs.value.length && (
                <p class="empty">No Mac holds a key to this account. Add a Mac to start.</p>
            )}
            <ul class="cards">
                {(macs.value ?? []).map((mac) => (
                    <li key={mac.id} class="card">
                        <h2>{macName(mac)}</h2>
                        <p class={mac.online ? 'online' : 'offline'}>{onlineText(mac)}</p>
                        <p class="muted">Paired {when(mac.paired_at)}</p>
                        {needs(mac).map((line) => (
                            <p class="needs">{line}</p>
                        ))}
                        <div class="actions">
                            <button type="button" class="danger" onClick={() => (taking.value = mac)}>
                                Take back key
                            </button>
                        </div>
                    </li>
                ))}
            </ul>
            {taking.value && (
                <Confirm
                    title={`Take back the key of “${macName(taking.value)}”?`}
                    confirm="Take back key"
                    onCancel={() => (taking.value = null)}
                    onConfirm={() => {
                        const mac = taking.value!;
                        taking.value = null;
                        void withdraw.run(async () => {
                            const count = await api.takeBackKey(mac.id);
                            await read();
                            return count
                                ? `Took back the key of “${macName(mac)}”: it returns to pairing.`
                                : `“${macName(mac)}” held no key any more.`;
                        });
                    }}
                >
                    <p>That Mac stops working for you at once and returns to pairing. To use it again, add it again.</p>
                </Confirm>
            )}
        </section>
    );
}
