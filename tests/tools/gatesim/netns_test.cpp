int dummy_netns;
