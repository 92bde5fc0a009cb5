import { createBrowserRouter, createHashRouter, Navigate, type RouteObject } from 'react-router';
import { LoginScreen } from './account/LoginScreen';
import { ExportScreen } from './exporter/ExportScreen';
import { ShellLayout } from './layout/ShellLayout';
import { MessagesScreen } from './messages/MessagesScreen';
import { DevicesScreen } from './settings/DevicesScreen';
import { GeneralSettings } from './settings/GeneralSettings';
import { ZarnScreen } from './settings/ZarnScreen';

export const routes: RouteObject[] = [
  { path: '/login', element: <LoginScreen /> },
  {
    element: <ShellLayout />,
    children: [
      { index: true, element: <MessagesScreen /> },
      { path: 'efactura', element: <ExportScreen /> },
      { path: 'settings', element: <GeneralSettings /> },
      { path: 'settings/devices', element: <DevicesScreen /> },
      { path: 'settings/zarn', element: <ZarnScreen /> },
    ],
  },
  { path: '*', element: <Navigate to="/" replace /> },
];

/**
 * In the window the page comes from a custom URI scheme, where only the
 * fragment of the address may change, so routes live in the hash there; in a
 * browser they are real paths.
 */
export function createAppRouter(transportKind: 'window' | 'serve' | 'none') {
  return transportKind === 'window' ? createHashRouter(routes) : createBrowserRouter(routes);
}
