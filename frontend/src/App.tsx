import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import { RouterProvider } from 'react-router';
import { AccountProvider } from './account/AccountContext';
import type { createAppRouter } from './routes';

export function App({ client, router }: { client: QueryClient; router: ReturnType<typeof createAppRouter> }) {
  useEffect(() => {
    // The first screen is in the document: the shell times first render by this.
    document.documentElement.dataset.appReady = '1';
  }, []);
  return (
    <QueryClientProvider client={client}>
      <AccountProvider>
        <RouterProvider router={router} />
      </AccountProvider>
    </QueryClientProvider>
  );
}
