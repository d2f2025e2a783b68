// Who is signed in, and where the app is: the account's state and a small router over the
// location's fragment (so any static host serves every screen from one page).
import { signal } from '@preact/signals';
import type { Session } from '@supabase/supabase-js';
import * as api from './api';
import * as jobs from './jobs';
import * as push from './push';

// undefined while the kept session is read.
export const session = signal<Session | null | undefined>(undefined);
// Set by a password-recovery link: the person is to choose a new password.
export const recovering = signal(false);
// A sentence for the sign-in screen (why the person is there).
export const signInNotice = signal<string | null>(null);

// A link from an email that the backend could not take (used already, or too old) comes back with
// its error in the fragment: the sign-in screen says so, and the fragment goes.
const linkFailed = /(^#|&)error_description=/.test(location.hash);
if (linkFailed) {
    signInNotice.value = 'That link no longer works: each link works once, and not for long. Ask for a new one below.';
    history.replaceState(null, '', location.pathname + location.search);
}

export const route = signal(location.hash.replace(/^#/, '') || '/');

export function go(path: string): void {
    if (route.value === path) return;
    location.hash = path;
}

addEventListener('hashchange', () => {
    // The recovery link's fragment is the auth client's, not a screen.
    if (location.hash.includes('access_token=') || location.hash.includes('error_description=')) return;
    route.value = location.hash.replace(/^#/, '') || '/';
    window.scrollTo(0, 0);
});

let leaving = false;

// Signing out forgets the session and the jobs kept on this device.
export async function signOut(everywhere = false): Promise<void> {
    leaving = true;
    try {
        if (everywhere) await api.signOutEverywhere();
        else await api.signOut();
    } finally {
        leaving = false;
    }
    await jobs.forgetKept();
}

export async function start(): Promise<void> {
    const client = await api.setUp();
    api.whenSessionEnds(() => {
        if (!session.value) return;
        signInNotice.value = api.endedSentence;
        void api.signOut().then(() => jobs.forgetKept());
    });
    client.auth.onAuthStateChange((event, current) => {
        if (event === 'PASSWORD_RECOVERY') recovering.value = true;
        if (event === 'SIGNED_OUT') {
            if (!leaving && session.value && !signInNotice.value) signInNotice.value = api.endedSentence;
            jobs.stop();
            void jobs.forgetKept();
            void push.forgetDevice();
            session.value = null;
            recovering.value = false;
            go('/');
            return;
        }
        session.value = current;
        if (current) {
            signInNotice.value = null;
            jobs.start(current.user.id);
        }
    });
    push.followNotificationTaps((jobId) => go(`/job/${jobId}`));
    session.value = await api.session();
    if (session.value) {
        jobs.start(session.value.user.id);
        void api.checkSession();
        void push.look();
    }
    document.addEventListener('visibilitychange', () => {
        if (document.visibilityState === 'visible' && session.value) void api.checkSession();
    });
}
