import js from '@eslint/js';
import tseslint from 'typescript-eslint';

export default tseslint.config(
    { ignores: ['dist/', 'node_modules/'] },
    js.configs.recommended,
    ...tseslint.configs.recommended,
    {
        rules: {
            // Text from jobs is rendered as text, never as markup.
            'no-restricted-syntax': [
                'error',
                { selector: "JSXAttribute[name.name='dangerouslySetInnerHTML']", message: 'Render text, not markup.' },
                { selector: "MemberExpression[property.name='innerHTML']", message: 'Render text, not markup.' },
            ],
        },
    },
);
