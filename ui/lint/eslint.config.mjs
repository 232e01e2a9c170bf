// The page's lint. Its tools live in this folder with a TypeScript of their
// own: the page builds with a TypeScript that has no compiler API for a
// linter to parse with.
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

// Each logic layer sees only the layers below it: shell < service < sync < views.
const above = {
  shell: ["service", "sync", "views"],
  service: ["sync", "views"],
  sync: ["views"],
};
const layerRules = Object.entries(above).map(([layer, forbidden]) => ({
  files: [`${layer}/**/*.{ts,tsx}`],
  rules: {
    "no-restricted-imports": [
      "error",
      {
        patterns: [
          {
            group: forbidden.flatMap((name) => [`**/${name}`, `**/${name}/**`]),
            message: `${layer}/ must not import from a layer above it (${forbidden.join(", ")}).`,
          },
        ],
      },
    ],
  },
}));

export default tseslint.config(
  { ignores: ["node_modules/**", "dist/**", "lint/**", "e2e/.*/**"] },
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // A leading underscore names what is taken apart only to be left out.
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_" },
      ],
    },
  },
  // The page bridge's scripts (shell/bridge/, linted from the repository's root as the `bridge.lint` test does):
  // plain scripts, whose functions the text that puts them together calls.
  {
    files: ["shell/bridge/*.js"],
    languageOptions: { sourceType: "script" },
    rules: { "@typescript-eslint/no-unused-vars": ["error", { caughtErrorsIgnorePattern: "^_" }] },
  },
  ...layerRules,
);
