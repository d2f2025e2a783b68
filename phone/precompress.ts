// Writes X.gz and X.br beside every compressible file of the build, so that the server can hand out
// the smaller form without compressing on each request. Runs last, after the service worker is built.
import { readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { brotliCompress, constants, gzip } from 'node:zlib';
import type { Plugin } from 'vite';

const compressible = /\.(js|mjs|css|html|svg|webmanifest|json|txt)$/;

async function* files(dir: string): AsyncGenerator<string> {
    for (const entry of await readdir(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) yield* files(full);
        else if (entry.isFile() && compressible.test(entry.name)) yield full;
    }
}

export function precompress(): Plugin {
    let outDir = 'dist';
    return {
        name: 'parlevo-precompress',
        apply: 'build',
        enforce: 'post',
        configResolved(config) {
            outDir = path.resolve(config.root, config.build.outDir);
        },
        closeBundle: {
            order: 'post',
            sequential: true,
            async handler() {
                for await (const file of files(outDir)) {
                    const data = await readFile(file);
                    const [gz, br] = await Promise.all([
                        promisify(gzip)(data, { level: 9 }),
                        promisify(brotliCompress)(data, {
                            params: {
                                [constants.BROTLI_PARAM_QUALITY]: 11,
                                [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
                            },
                        }),
                    ]);
                    await writeFile(`${file}.gz`, gz);
                    await writeFile(`${file}.br`, br);
                }
            },
        },
    };
}
