// Line icons drawn in the current text colour.
import type { ReactNode } from 'react';

const stroke = { fill: 'none', stroke: 'currentColor', strokeWidth: 1.7, strokeLinecap: 'round', strokeLinejoin: 'round' } as const;

function svg(paths: ReactNode) {
  return function Icon({ size = 16, className = '' }: { size?: number; className?: string }) {
    return (
      <svg width={size} height={size} viewBox="0 0 24 24" {...stroke} className={className} aria-hidden="true">
        {paths}
      </svg>
    );
  };
}

export const HomeIcon = svg(<path d="M3 11l9-7 9 7v9a1 1 0 0 1-1 1h-5v-6H9v6H4a1 1 0 0 1-1-1z" />);
export const FileIcon = svg(
  <>
    <path d="M14 3H6a1 1 0 0 0-1 1v16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8z" />
    <path d="M14 3v5h5M9 13h6M9 17h6" />
  </>,
);
export const BuildingIcon = svg(
  <>
    <path d="M4 21V5a1 1 0 0 1 1-1h9a1 1 0 0 1 1 1v16M15 9h4a1 1 0 0 1 1 1v11M2 21h20" />
    <path d="M8 8h3M8 12h3M8 16h3" />
  </>,
);
export const SearchIcon = svg(
  <>
    <circle cx="11" cy="11" r="7" />
    <path d="M20 20l-3.5-3.5" />
  </>,
);
export const RefreshIcon = svg(<path d="M20 11a8 8 0 0 0-14.8-4M4 4v4h4M4 13a8 8 0 0 0 14.8 4M20 20v-4h-4" />);
export const CloudIcon = svg(<path d="M7 18a5 5 0 1 1 .9-9.9A6 6 0 0 1 19 10a4 4 0 0 1-1 8z" />);
export const DecisionIcon = svg(
  <>
    <path d="M14 4l6 6M12 6l6 6M9 9l6 6M4 20l7-7" />
  </>,
);
export const ReceiptIcon = svg(<path d="M6 3h12v18l-3-2-3 2-3-2-3 2zM9 8h6M9 12h6M9 16h3" />);
export const BankIcon = svg(<path d="M3 10l9-6 9 6M5 10v8M9.5 10v8M14.5 10v8M19 10v8M3 21h18" />);
export const ReplyIcon = svg(<path d="M9 17l-5-5 5-5M4 12h11a5 5 0 0 1 5 5v2" />);
export const FormIcon = svg(
  <>
    <rect x="5" y="3" width="14" height="18" rx="1" />
    <path d="M9 8h6M9 12h6M9 16h4" />
  </>,
);
export const TokenIcon = svg(
  <>
    <rect x="7" y="2" width="10" height="14" rx="2" />
    <path d="M9 16v4a1 1 0 0 0 1 1h4a1 1 0 0 0 1-1v-4M10 6h4" />
  </>,
);
export const FolderIcon = svg(<path d="M3 7a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z" />);
export const PencilIcon = svg(<path d="M4 20h4L19 9l-4-4L4 16zM13.5 6.5l4 4" />);
export const TrashIcon = svg(<path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3" />);
export const CloseIcon = svg(<path d="M6 6l12 12M18 6L6 18" />);
export const CheckIcon = svg(<path d="M5 12.5l4.5 4.5L19 7" />);
export const DownloadIcon = svg(<path d="M12 4v11M7 10l5 5 5-5M5 20h14" />);
export const LogIcon = svg(<path d="M5 5h14M5 10h14M5 15h9M5 20h6" />);
export const ChevronDownIcon = svg(<path d="M6 9l6 6 6-6" />);
export const MaximizeIcon = svg(<path d="M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5" />);
export const MinimizeIcon = svg(<path d="M9 4v5H4M15 4v5h5M9 20v-5H4M15 20v-5h5" />);
export const ArrowDownIcon = svg(<path d="M12 5v14M6 13l6 6 6-6" />);
export const PlusIcon = svg(<path d="M12 5v14M5 12h14" />);
export const LogoutIcon = svg(<path d="M15 4h4a1 1 0 0 1 1 1v14a1 1 0 0 1-1 1h-4M10 17l5-5-5-5M15 12H4" />);
