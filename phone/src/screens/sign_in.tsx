// Signing in, making an account, asking for a link to choose a new password, and choosing it.
import { useSignal } from '@preact/signals';
import type { ComponentChildren } from 'preact';
import * as api from '../api';
import { Field, Notice, useAction } from '../components';
import { go, recovering, signInNotice } from '../session';

export const keysWarning =
    "Every Mac's key is taken back: each of your Macs returns to pairing, and you pair them again.";

type Ask = 'email' | 'password' | 'new-password';

// One small form of the account screens: its fields, one button, and the outcome as a sentence.
function AccountForm(props: {
    title: string;
    intro?: ComponentChildren;
    asks: Ask[];
    submit: string;
    act: (email: string, password: string) => Promise<string | void>;
    children?: ComponentChildren;
}) {
    const email = useSignal('');
    const password = useSignal('');
    const action = useAction();
    return (
        <section class="narrow">
            <h1>{props.title}</h1>
            {props.intro}
            <form
                onSubmit={(e) => {
                    e.preventDefault();
                    void action.run(() => props.act(email.value.trim(), password.value));
                }}
            >
                {props.asks.includes('email') && (
                    <Field
                        label="Email"
                        type="email"
                        autocomplete="username"
                        value={email.value}
                        onInput={(v) => (email.value = v)}
                        required
                    />
                )}
                {props.asks.includes('password') && (
                    <Field
                        label="Password"
                        type="password"
                        autocomplete="current-password"
                        value={password.value}
                        onInput={(v) => (password.value = v)}
                        required
                    />
                )}
                {props.asks.includes('new-password') && (
                    <Field
                        label={props.asks.includes('email') ? 'Password' : 'New password'}
                        type="password"
                        autocomplete="new-password"
                        hint="At least 6 characters."
                        value={password.value}
                        onInput={(v) => (password.value = v)}
                        required
                    />
                )}
                {action.error.value && <Notice tone="error">{action.error.value}</Notice>}
                {action.done.value && <Notice tone="ok">{action.done.value}</Notice>}
                <div class="actions">
                    <button type="submit" disabled={action.busy.value}>
                        {props.submit}
                    </button>
                </div>
            </form>
            {props.children && <p class="links">{props.children}</p>}
        </section>
    );
}

export function SignIn() {
    return (
        <AccountForm
            title="Sign in to Parlevo"
            intro={signInNotice.value && <Notice tone="warn">{signInNotice.value}</Notice>}
            asks={['email', 'password']}
            submit="Sign in"
            act={(email, password) => api.signIn(email, password)}
        >
            <a href="#/forgot">Forgot your password?</a>
            <a href="#/sign-up">Make an account</a>
        </AccountForm>
    );
}

export function SignUp() {
    return (
        <AccountForm
            title="Make a Parlevo account"
            intro={<p>With an account, your phone and your Macs work together: you dictate here, your Mac does it.</p>}
            asks={['email', 'new-password']}
            submit="Sign up"
            act={async (email, password) => {
                if (!(await api.signUp(email, password)))
                    return 'Your account is made. Confirm it from the email just sent to you, then sign in.';
            }}
        >
            <a href="#/">I have an account: sign in</a>
        </AccountForm>
    );
}

export function Forgot() {
    return (
        <AccountForm
            title="Forgot your password?"
            intro={<p>Give the email address of your account: a link to choose a new password is sent to it.</p>}
            asks={['email']}
            submit="Send the link"
            act={async (email) => {
                await api.sendRecoveryLink(email);
                return 'If there is an account for that address, the link is on its way. Open it on this device.';
            }}
        >
            <a href="#/">Back to sign in</a>
        </AccountForm>
    );
}

// Where a password-recovery link leads.
export function NewPassword() {
    return (
        <AccountForm
            title="Choose a new password"
            intro={<Notice tone="warn">{keysWarning}</Notice>}
            asks={['new-password']}
            submit="Save the new password"
            act={async (_email, password) => {
                await api.changePassword(password);
                recovering.value = false;
                go('/');
            }}
        />
    );
}
