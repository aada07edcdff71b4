// What the tests wait for is a condition (an answer, a screen, a call). The limit on a wait and on
// a case is only there to end one whose condition never comes, so it is far beyond what a busy
// machine takes: testing-library's default second, and vitest's five seconds a case, are not.
import { configure } from "@testing-library/react";

// A case's own limit is in vite.config.ts (testTimeout).
configure({ asyncUtilTimeout: 20_000 });
