import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { createQueryClient } from './cache/queryClient';
import { startConvertRequests } from './convert/holder';
import { getTransport } from './native/bridge';
import { createAppRouter } from './routes';
import './index.css';

// Conversion requests are caught before anything renders: the native side
// sends the first one as soon as the page has loaded.
startConvertRequests();
const transport = getTransport();
const router = createAppRouter(transport.kind);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App client={createQueryClient()} router={router} />
  </StrictMode>,
);
