import { render } from 'preact';
import { App, Failed } from './app';
import './app.css';
import { registerWorker } from './pwa';
import { start } from './session';

const root = document.getElementById('app')!;
registerWorker();
start().then(
    () => render(<App />, root),
    (error: unknown) => render(<Failed message={error instanceof Error ? error.message : String(error)} />, root),
);
