// Lint for the UI: the language rules, typescript-eslint's recommended set and
// React's rules of hooks (exhaustive dependencies included). Warnings fail the
// run too (`--max-warnings=0` in the lint script), so nothing piles up.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import { defineConfig, globalIgnores } from 'eslint/config';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default defineConfig([
  globalIgnores(['dist/', 'node_modules/']),
  {
    files: ['**/*.{ts,tsx}'],
    extends: [js.configs.recommended, tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    languageOptions: { globals: { ...globals.browser } },
  },
  {
    // Node-side code: the command-line summariser, the build configuration
    // and the harness's screenshot script.
    files: ['vite.config.ts', 'eslint.config.js', 'src/summaries/cli.ts', 'src/summaries/harness/*.mjs'],
    extends: [js.configs.recommended],
    languageOptions: { globals: { ...globals.node } },
  },
]);
