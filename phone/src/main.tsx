import { render } from 'preact';
import { App, Failed } from './app';
import './app.css';
import { registerWorker } from './pwa';
import { start } from './session';

const root = document.getElementById('app')!;
// The frame shows at once; the screen follows as soon as the kept session has been read.
render(<App />, root);
registerWorker();
start().catch((error: unknown) =>
    render(<Failed message={error instanceof Error ? error.message : String(error)} />, root),
);
