// The app's frame: the header and its navigation, the notices about the connection and a new
// version, and the screen the route names.
import { connection, offlineSentence, unreachableSentence } from './api';
import { Notice } from './components';
import { updateReady, update } from './pwa';
import { Account } from './screens/account';
import { AddMac } from './screens/add_mac';
import { Home } from './screens/home';
import { JobScreen } from './screens/job';
import { Macs } from './screens/macs';
import { SenderEditor, Senders } from './screens/senders';
import { Forgot, NewPassword, SignIn, SignUp } from './screens/sign_in';
import { recovering, route, session } from './session';

const places = [
    { path: '/', name: 'Jobs' },
    { path: '/macs', name: 'Macs' },
    { path: '/senders', name: 'Addresses' },
    { path: '/account', name: 'Account' },
];

function Header({ signedIn }: { signedIn: boolean }) {
    const here = route.value;
    const current = (path: string) => (path === '/' ? here === '/' || here.startsWith('/job/') : here.startsWith(path));
    return (
        <header class="top">
            <span class="brand">
                <img src="./icon-192.png" alt="" width={28} height={28} />
                {/* Beside the navigation on a phone the icon alone stands for the name. */}
                <span class={signedIn ? 'brand-name beside-nav' : 'brand-name'}>Parlevo</span>
            </span>
            {signedIn && (
                <nav aria-label="Main">
                    {places.map((p) => (
                        <a href={`#${p.path}`} aria-current={current(p.path) ? 'page' : undefined}>
                            {p.name}
                        </a>
                    ))}
                </nav>
            )}
        </header>
    );
}

function Screen() {
    const path = route.value;
    if (recovering.value) return <NewPassword />;
    if (session.value === undefined) return <p class="muted">Opening Parlevo…</p>;
    if (!session.value) {
        if (path === '/sign-up') return <SignUp />;
        if (path === '/forgot') return <Forgot />;
        return <SignIn />;
    }
    const job = /^\/job\/([0-9a-f-]{36})$/i.exec(path);
    if (job) return <JobScreen key={job[1]} id={job[1]} />;
    if (path === '/macs') return <Macs />;
    if (path === '/macs/add') return <AddMac />;
    if (path === '/senders') return <Senders />;
    const sender = /^\/senders\/(new|[0-9a-f-]{36})$/i.exec(path);
    if (sender) return <SenderEditor id={sender[1] === 'new' ? null : sender[1]} />;
    if (path === '/account') return <Account />;
    return <Home />;
}

export function App() {
    const signedIn = Boolean(session.value) && !recovering.value;
    return (
        <>
            <a
                class="skip"
                href="#main"
                onClick={(e) => (e.preventDefault(), document.getElementById('main')?.focus())}
            >
                Skip to content
            </a>
            <Header signedIn={signedIn} />
            <div class="notices">
                {connection.value === 'offline' && <Notice tone="warn">{offlineSentence}</Notice>}
                {connection.value === 'unreachable' && <Notice tone="warn">{unreachableSentence}</Notice>}
                {updateReady.value && (
                    <div class="notice notice-info update" role="status">
                        <span>A new version of Parlevo is ready.</span>
                        <button type="button" onClick={update}>
                            Reload
                        </button>
                    </div>
                )}
            </div>
            <main id="main" tabIndex={-1}>
                <Screen />
            </main>
        </>
    );
}

export function Failed({ message }: { message: string }) {
    return (
        <>
            <Header signedIn={false} />
            <main id="main">
                <h1>Parlevo could not start</h1>
                <Notice tone="error">{message}</Notice>
                <button type="button" onClick={() => location.reload()}>
                    Try again
                </button>
            </main>
        </>
    );
}
